// The page API over the window shell's command bridge.
//
// Contract with the shell (the shell installs the bridge object before any page script runs,
// and only for the page set's own content):
//
//   window.__RAVN_IPC__.postMessage(text)   page -> shell, one JSON text per message:
//     {"type":"invoke","id":7,"cmd":"install_game","args":{...}}   a launcher command
//     {"type":"window","op":"minimize"|"toggle_maximize"|"close"|"start_drag"}
//
//   window.__RAVN_IPC__.onmessage(message)  shell -> page; set by this module. The shell hands
//     the message over as a function argument (a JSON text, or an already parsed value), never
//     by formatting it into script source, so no title or error text can become code:
//     {"type":"reply","id":7,"ok":true,"value":<reply JSON>}
//     {"type":"reply","id":7,"ok":false,"error":{"code":"busy","message":"..."} or "plain text"}
//     {"type":"event","event":"ravn://game","payload":<GameView>}
//
// Events are always delivered; subscriptions are kept here, so ending one takes effect at once.
import type {
  CommandErrorRecord,
  GameView,
  LauncherUpdate,
  PageApi,
  Snapshot,
  Unsubscribe,
} from "./types";
import { DRAG_REGION_ATTRIBUTE } from "./drag";

export interface BridgeObject {
  postMessage(text: string): void;
  /** The system the launcher runs on, as the shell names it ("windows", "linux"). */
  platform?: string;
  onmessage?: (message: unknown) => void;
}

declare global {
  interface Window {
    __RAVN_IPC__?: BridgeObject;
  }
}


/** Thrown for a rejected command: its message is the record's user message. */
export class CommandRejected extends Error {
  readonly code: string;
  constructor(record: CommandErrorRecord) {
    super(record.message);
    this.name = "CommandRejected";
    this.code = record.code;
  }
}

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

const CLICKABLE = new Set(["BUTTON", "A", "INPUT", "SELECT", "TEXTAREA", "LABEL", "OPTION"]);

function isCommandErrorRecord(value: unknown): value is CommandErrorRecord {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as CommandErrorRecord).code === "string" &&
    typeof (value as CommandErrorRecord).message === "string"
  );
}

/** Whether a press on `target` should start a window drag. */
export function pressStartsDrag(target: Element | null): boolean {
  for (let el = target; el; el = el.parentElement) {
    const value = el.getAttribute(DRAG_REGION_ATTRIBUTE);
    if (value !== null) return el === target || value === "deep";
    if (CLICKABLE.has(el.tagName) || el.getAttribute("role") === "button") return false;
  }
  return false;
}

export function createBridgeApi(bridge: BridgeObject = window.__RAVN_IPC__!): PageApi {
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const handlers = {
    "ravn://game": new Set<(payload: never) => void>(),
    "ravn://snapshot": new Set<(payload: never) => void>(),
    "ravn://launcher-update": new Set<(payload: never) => void>(),
  };

  bridge.onmessage = (message: unknown) => {
    let data: unknown = message;
    if (typeof message === "string") {
      try {
        data = JSON.parse(message);
      } catch {
        return;
      }
    }
    if (typeof data !== "object" || data === null) return;
    const msg = data as Record<string, unknown>;
    if (msg.type === "reply" && typeof msg.id === "number") {
      const waiter = pending.get(msg.id);
      if (!waiter) return;
      pending.delete(msg.id);
      if (msg.ok === true) {
        waiter.resolve(msg.value ?? null);
      } else if (isCommandErrorRecord(msg.error)) {
        waiter.reject(new CommandRejected(msg.error));
      } else {
        waiter.reject(new Error(typeof msg.error === "string" ? msg.error : String(msg.error)));
      }
    } else if (msg.type === "event" && typeof msg.event === "string" && msg.event in handlers) {
      const set = handlers[msg.event as keyof typeof handlers];
      for (const handler of [...set]) handler(msg.payload as never);
    }
  };

  const post = (value: unknown) => bridge.postMessage(JSON.stringify(value));

  function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = nextId++;
    return new Promise<T>((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        post({ type: "invoke", id, cmd, args });
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }

  function windowOp(op: string): Promise<null> {
    try {
      post({ type: "window", op });
    } catch {
      // Window controls report no failure.
    }
    return Promise.resolve(null);
  }

  function subscribe(event: keyof typeof handlers, handler: (payload: never) => void): Unsubscribe {
    handlers[event].add(handler);
    return () => {
      handlers[event].delete(handler);
    };
  }

  if (typeof document !== "undefined") {
    document.addEventListener("mousedown", (e) => {
      if (e.button === 0 && pressStartsDrag(e.target as Element | null)) {
        e.preventDefault();
        void windowOp("start_drag");
      }
    });
  }

  return {
    snapshot: () => invoke<Snapshot>("snapshot"),
    refreshCatalog: () => invoke("refresh_catalog"),
    planInstall: (gameId, channel, root) => invoke("plan_install", { gameId, channel, root }),
    install: (gameId, channel, root, shortcuts) =>
      invoke("install_game", { gameId, channel, root, shortcuts }),
    update: (gameId) => invoke("update_game", { gameId }),
    pause: (gameId) => invoke("pause_operation", { gameId }),
    resume: (gameId) => invoke("resume_operation", { gameId }),
    cancel: (gameId) => invoke("cancel_operation", { gameId }),
    resolveConflicts: (gameId, action) => invoke("resolve_conflicts", { gameId, action }),
    verify: (gameId) => invoke("verify_game", { gameId }),
    uninstall: (gameId) => invoke("uninstall_game", { gameId }),
    launch: (gameId) => invoke("launch_game", { gameId }),
    setChannel: (gameId, channel) => invoke("set_game_channel", { gameId, channel }),
    setGameAutoUpdate: (gameId, value) => invoke("set_game_auto_update", { gameId, value }),
    openInstallFolder: (gameId) => invoke("open_install_folder", { gameId }),
    createShortcut: (gameId, location) => invoke("create_shortcut", { gameId, location }),
    releaseNotes: (gameId, channel) => invoke("release_notes", { gameId, channel }),
    openLink: (gameId, url) => invoke("open_link", { gameId, url }),
    updateSettings: (patch) => invoke("update_settings", { patch }),
    chooseFolder: (initial) => invoke("choose_folder", { initial }),
    cacheInfo: () => invoke("cache_info"),
    clearCache: () => invoke("clear_cache"),
    openLogs: () => invoke("open_logs"),
    launcherUpdate: () => invoke("launcher_update"),
    checkLauncherUpdate: () => invoke("check_launcher_update"),
    installLauncherUpdate: () => invoke("install_launcher_update"),
    windowMinimize: () => windowOp("minimize"),
    windowToggleMaximize: () => windowOp("toggle_maximize"),
    windowClose: () => windowOp("close"),
    onGame: (handler: (game: GameView) => void) => subscribe("ravn://game", handler as never),
    onSnapshot: (handler: (s: Snapshot) => void) => subscribe("ravn://snapshot", handler as never),
    onLauncherUpdate: (handler: (u: LauncherUpdate | null) => void) =>
      subscribe("ravn://launcher-update", handler as never),
  };
}

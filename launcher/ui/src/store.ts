// The page store: everything the views show. Filled by one snapshot at start and kept current
// only by the launcher's events; views call the launcher through `run`.
import type { ReactNode } from "react";
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { bindApi } from "./api";
import { platformText } from "./platform";
import { indexLibrary, sameListing, type Library } from "./library";
import type { GameView, LauncherUpdate, Page, PageApi, Settings, Snapshot } from "./api/types";

export type ToastTone = "success" | "error" | "info";

export interface Toast {
  id: number;
  tone: ToastTone | string;
  /** Catalog text inside a title is isolated (`<bdi>`), so the title may be a view node. */
  title: ReactNode;
  body?: string;
}

export interface PageState {
  api: PageApi | null;
  loading: boolean;
  loadError: string | null;
  snapshot: Snapshot | null;
  /** The snapshot's titles as the sidebar lists them; a new one only when that order changes. */
  library: Library;
  launcherUpdate: LauncherUpdate | null;
  page: Page;
  toasts: Toast[];

  init(): Promise<void>;
  navigate(page: Page): void;
  /** Takes a title's record; the records of one burst are applied together, at the next frame. */
  upsertGame(game: GameView): void;
  setSettings(settings: Settings): void;
  toast(toast: Omit<Toast, "id">): number;
  dismissToast(id: number): void;
  /** Makes one launcher call; a failure becomes an error toast and resolves to undefined. */
  run<T>(call: (api: PageApi) => Promise<T>, title?: ReactNode): Promise<T | undefined>;
}

export const ERROR_TOAST_MS = 8000;
export const TOAST_MS = 4500;
export const DEFAULT_ERROR_TITLE = "Something went wrong";

/** The text a failure shows: a command error's user message, an error's message, else its text form. */
export function failureText(reason: unknown): string {
  if (reason instanceof Error) return platformText(reason.message);
  if (typeof reason === "object" && reason !== null && typeof (reason as { message?: unknown }).message === "string") {
    return platformText((reason as { message: string }).message);
  }
  return String(reason);
}

function firstPage(snapshot: Snapshot): Page {
  const first = snapshot.games[0];
  return first ? { kind: "game", gameId: first.id } : { kind: "empty" };
}

// Where each title is in a list of titles, made once per list. The list made from an earlier
// one by applying events shares its map, since events keep every title in its place and only
// append; a position is therefore checked against the list it is used with.
const positionsOf = new WeakMap<readonly GameView[], Map<string, number>>();

function positions(games: readonly GameView[]): Map<string, number> {
  let map = positionsOf.get(games);
  if (!map) {
    map = new Map();
    for (let i = 0; i < games.length; i++) if (!map.has(games[i].id)) map.set(games[i].id, i);
    positionsOf.set(games, map);
  }
  return map;
}

/** The snapshot's record of a title, found by its id. */
export function gameById(state: Pick<PageState, "snapshot">, gameId: string): GameView | undefined {
  const games = state.snapshot?.games;
  if (!games) return undefined;
  const at = positions(games).get(gameId);
  const game = at === undefined ? undefined : games[at];
  return game?.id === gameId ? game : undefined;
}

// A hidden window draws no frames, so a burst is also applied after this long without one.
const FRAME_FALLBACK_MS = 100;

/** Runs `apply` once, at the next frame or after the fallback, whichever comes first. */
function atNextFrame(apply: () => void): () => void {
  if (typeof requestAnimationFrame !== "function") {
    const timer = setTimeout(apply, 0);
    return () => clearTimeout(timer);
  }
  const cancel = () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
  const once = () => {
    cancel();
    apply();
  };
  const frame = requestAnimationFrame(once);
  const timer = setTimeout(once, FRAME_FALLBACK_MS);
  return cancel;
}

export function createPageStore(bind: () => Promise<PageApi> = bindApi): StoreApi<PageState> {
  let nextToast = 1;
  // Title records received since the last frame, in order, and the cancel of their frame. A
  // refresh sends one per title that changed, often thousands in a row; applied one by one,
  // each would copy the list and make every view that reads it render again.
  let pending: GameView[] = [];
  let cancelPending: (() => void) | null = null;
  const dropPending = () => {
    cancelPending?.();
    cancelPending = null;
    pending = [];
  };

  return createStore<PageState>()((set, get) => {
    // A new snapshot replaces the titles whole, records still waiting included.
    const withSnapshot = (snapshot: Snapshot) => {
      dropPending();
      return { snapshot, library: indexLibrary(snapshot.games) };
    };

    const applyPending = () => {
      const batch = pending;
      dropPending();
      const { snapshot } = get();
      if (!snapshot || batch.length === 0) return;
      const games = snapshot.games.slice();
      const at = positions(snapshot.games);
      let relisted = false;
      for (const game of batch) {
        const i = at.get(game.id);
        if (i === undefined || games[i]?.id !== game.id) {
          at.set(game.id, games.length);
          games.push(game);
          relisted = true;
        } else {
          relisted ||= !sameListing(games[i], game);
          games[i] = game;
        }
      }
      positionsOf.set(games, at);
      const next = { ...snapshot, games };
      set(relisted ? { snapshot: next, library: indexLibrary(games) } : { snapshot: next });
    };

    return {
      api: null,
      loading: true,
      loadError: null,
      snapshot: null,
      library: indexLibrary([]),
      launcherUpdate: null,
      page: { kind: "empty" },
      toasts: [],

      async init() {
        try {
          const api = await bind();
          set({ api });
          // Subscribe before asking for the snapshot, so no change between the two is lost.
          api.onGame((game) => get().upsertGame(game));
          api.onLauncherUpdate((update) => set({ launcherUpdate: update ?? null }));
          api.onSnapshot((snapshot) => {
            const { page } = get();
            const stale =
              page.kind === "empty" ||
              (page.kind === "game" && !snapshot.games.some((g) => g.id === page.gameId));
            set(stale ? { ...withSnapshot(snapshot), page: firstPage(snapshot) } : withSnapshot(snapshot));
          });
          const [snapshot, launcherUpdate] = await Promise.all([api.snapshot(), api.launcherUpdate()]);
          set({ ...withSnapshot(snapshot), launcherUpdate: launcherUpdate ?? null, page: firstPage(snapshot), loading: false });
        } catch (e) {
          set({ loading: false, loadError: failureText(e) });
        }
      },

      navigate(page) {
        set({ page });
      },

      upsertGame(game) {
        if (!get().snapshot) return;
        pending.push(game);
        cancelPending ??= atNextFrame(applyPending);
      },

      setSettings(settings) {
        const { snapshot } = get();
        if (snapshot) set({ snapshot: { ...snapshot, settings } });
      },

      toast(toast) {
        const id = nextToast++;
        set({ toasts: [...get().toasts, { ...toast, id }] });
        setTimeout(() => get().dismissToast(id), toast.tone === "error" ? ERROR_TOAST_MS : TOAST_MS);
        return id;
      },

      dismissToast(id) {
        const toasts = get().toasts;
        if (toasts.some((t) => t.id === id)) set({ toasts: toasts.filter((t) => t.id !== id) });
      },

      async run(call, title = DEFAULT_ERROR_TITLE) {
        const { api } = get();
        if (!api) return undefined;
        try {
          return await call(api);
        } catch (e) {
          get().toast({ tone: "error", title, body: failureText(e) });
          return undefined;
        }
      },
    };
  });
}

export const pageStore = createPageStore();

export function usePage<T>(selector: (state: PageState) => T): T {
  return useStore(pageStore, selector);
}

export function useGame(gameId: string | null): GameView | undefined {
  return usePage((s) => (gameId ? gameById(s, gameId) : undefined));
}

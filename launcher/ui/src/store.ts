// The page store: everything the views show. Filled by one snapshot at start and kept current
// only by the launcher's events; views call the launcher through `run`.
import type { ReactNode } from "react";
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { bindApi } from "./api";
import { platformText } from "./platform";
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
  launcherUpdate: LauncherUpdate | null;
  page: Page;
  toasts: Toast[];

  init(): Promise<void>;
  navigate(page: Page): void;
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

export function createPageStore(bind: () => Promise<PageApi> = bindApi): StoreApi<PageState> {
  let nextToast = 1;
  return createStore<PageState>()((set, get) => ({
    api: null,
    loading: true,
    loadError: null,
    snapshot: null,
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
          set(stale ? { snapshot, page: firstPage(snapshot) } : { snapshot });
        });
        const [snapshot, launcherUpdate] = await Promise.all([api.snapshot(), api.launcherUpdate()]);
        set({ snapshot, launcherUpdate: launcherUpdate ?? null, page: firstPage(snapshot), loading: false });
      } catch (e) {
        set({ loading: false, loadError: failureText(e) });
      }
    },

    navigate(page) {
      set({ page });
    },

    upsertGame(game) {
      const { snapshot } = get();
      if (!snapshot) return;
      const index = snapshot.games.findIndex((g) => g.id === game.id);
      const games =
        index >= 0
          ? snapshot.games.map((g, i) => (i === index ? game : g))
          : [...snapshot.games, game];
      set({ snapshot: { ...snapshot, games } });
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
  }));
}

export const pageStore = createPageStore();

export function usePage<T>(selector: (state: PageState) => T): T {
  return useStore(pageStore, selector);
}

export function useGame(gameId: string | null): GameView | undefined {
  return usePage((s) => (gameId ? s.snapshot?.games.find((g) => g.id === gameId) : undefined));
}

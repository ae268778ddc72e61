// The page API without a launcher: an in-memory library with simulated progress, so every view
// state can be reached in an ordinary browser. It never runs inside the launcher's window.
import type {
  ChannelView,
  GameView,
  LauncherUpdate,
  PageApi,
  Settings,
  Snapshot,
} from "./types";
import { fixtureGames, LIBRARY_DIR, RELEASE_NOTES_MARKDOWN } from "./mock-fixtures";

declare global {
  interface Window {
    /** The running mock, for driving it from a browser console or a page test. */
    __RAVN_MOCK__?: PageApi;
  }
}

const TICK_MS = 250;
const clone = <T>(value: T): T => structuredClone(value);
const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface MockOptions {
  /** The page's query string; one that contains "update" starts with a launcher update on offer. */
  query?: string;
  now?: number;
}

export function createMockApi(options: MockOptions = {}): PageApi {
  const created = options.now ?? Date.now();
  const query = options.query ?? (typeof location !== "undefined" ? location.search : "");
  let catalogTime = new Date(created).toISOString();
  let settings: Settings = {
    libraryDir: LIBRARY_DIR,
    autoUpdateGames: true,
    autoUpdateLauncher: true,
    downloadConcurrency: 4,
    bandwidthLimitKbps: 0,
    launchOnStartup: false,
    closeToTray: true,
    notifications: true,
  };
  const games = fixtureGames(created).sort((a, b) =>
    a.name.toLowerCase() < b.name.toLowerCase() ? -1 : a.name.toLowerCase() > b.name.toLowerCase() ? 1 : 0,
  );
  let queue: string[] = [];
  const timers = new Map<string, ReturnType<typeof setInterval>>();
  let launcherUpdate: LauncherUpdate | null = query.includes("update")
    ? { version: "0.2.0", notes: "Faster downloads.", stage: "available", progress: null, error: null }
    : null;
  const listeners = {
    game: new Set<(g: GameView) => void>(),
    snapshot: new Set<(s: Snapshot) => void>(),
    update: new Set<(u: LauncherUpdate | null) => void>(),
  };

  const find = (id: string): GameView => {
    const g = games.find((x) => x.id === id);
    if (!g) throw new Error(`unknown game ${id}`);
    return g;
  };
  const snapshot = (): Snapshot =>
    clone({ appVersion: "0.1.0-dev", online: true, catalogRefreshedAt: catalogTime, refreshing: false, games, settings, queue });
  const emitGame = (g: GameView) => listeners.game.forEach((h) => h(clone(g)));
  const emitSnapshot = () => listeners.snapshot.forEach((h) => h(snapshot()));
  const emitUpdate = (u: LauncherUpdate | null) => {
    launcherUpdate = u ? clone(u) : null;
    listeners.update.forEach((h) => h(u ? clone(u) : null));
  };
  const stop = (id: string) => {
    const t = timers.get(id);
    if (t !== undefined) clearInterval(t);
    timers.delete(id);
  };
  const folderFor = (g: GameView) => g.install?.root ?? `${settings.libraryDir}\\${g.name}`;

  /** Runs an install or update with simulated download, verification and commit. */
  function simulate(g: GameView, status: "installing" | "updating", channelId: string, folder: string) {
    stop(g.id);
    const ch: ChannelView | undefined = g.channels.find((c) => c.id === channelId) ?? g.channels[0];
    const bytesTotal = status === "installing" ? (ch?.sizeBytes ?? 1e9) : 64e7;
    const filesTotal = status === "installing" ? 1840 : 212;
    g.status = status;
    g.error = null;
    g.progress ??= { phase: "downloading", bytesDone: 0, bytesTotal, filesDone: 0, filesTotal, speedBps: 0, etaSecs: null };
    if (!queue.includes(g.id)) queue.push(g.id);
    emitGame(g);
    timers.set(
      g.id,
      setInterval(() => {
        const p = g.progress!;
        if (p.bytesDone < p.bytesTotal) {
          const speed = 38e6 + Math.random() * 14e6;
          p.speedBps = Math.round(speed);
          p.bytesDone = Math.min(p.bytesTotal, p.bytesDone + Math.round(speed / 4));
          p.filesDone = Math.round((p.filesTotal * p.bytesDone) / p.bytesTotal);
          p.etaSecs = (p.bytesTotal - p.bytesDone) / speed;
        } else if (p.phase === "downloading") {
          p.phase = "verifying";
        } else if (p.phase === "verifying") {
          p.phase = "committing";
        } else {
          stop(g.id);
          queue = queue.filter((id) => id !== g.id);
          g.progress = null;
          g.status = "installed";
          g.install = {
            root: folder,
            channel: ch?.id ?? channelId,
            version: ch?.version ?? "0.0.0",
            buildId: ch?.buildId ?? "",
            sizeBytes: p.bytesTotal,
            autoUpdate: g.install?.autoUpdate ?? null,
            updatesBlocked: false,
          };
          emitSnapshot();
        }
        emitGame(g);
      }, TICK_MS),
    );
  }

  const act = <T>(body: () => T): Promise<T> => {
    try {
      return Promise.resolve(body());
    } catch (e) {
      return Promise.reject(e);
    }
  };

  const api: PageApi = {
    snapshot: () => act(snapshot),
    refreshCatalog: async () => {
      await wait(600);
      catalogTime = new Date().toISOString();
      emitSnapshot();
      return null;
    },
    planInstall: (gameId, channelId, root) =>
      act(() => {
        const g = find(gameId);
        const ch = g.channels.find((c) => c.id === channelId);
        return {
          root: root ?? `${settings.libraryDir}\\${g.name}`,
          requiredBytes: ch?.sizeBytes ?? 0,
          availableBytes: 212e9,
          existingInstall: false,
        };
      }),
    install: (gameId, channelId, root) =>
      act(() => {
        const g = find(gameId);
        if (g.id === "hollow-tide" && root.toLowerCase().includes("conflict")) {
          g.status = "error";
          g.conflicts = { paths: ["HollowTide.exe", "Data\\settings.ini"] };
          emitGame(g);
        } else {
          simulate(g, "installing", channelId, root);
        }
        return null;
      }),
    update: (gameId) =>
      act(() => {
        const g = find(gameId);
        simulate(g, "updating", g.install?.channel ?? g.channels[0]?.id ?? "", folderFor(g));
        return null;
      }),
    pause: (gameId) =>
      act(() => {
        const g = find(gameId);
        stop(gameId);
        g.status = "paused";
        if (g.progress) {
          g.progress.speedBps = 0;
          g.progress.etaSecs = null;
        }
        emitGame(g);
        return null;
      }),
    resume: (gameId) =>
      act(() => {
        const g = find(gameId);
        const channelId = g.install?.channel ?? g.channels[0]?.id ?? "";
        simulate(g, g.install ? "updating" : "installing", channelId, folderFor(g));
        return null;
      }),
    cancel: (gameId) =>
      act(() => {
        const g = find(gameId);
        stop(gameId);
        queue = queue.filter((id) => id !== gameId);
        g.progress = null;
        g.status = g.install ? "update_available" : "not_installed";
        emitGame(g);
        emitSnapshot();
        return null;
      }),
    resolveConflicts: (gameId, action) =>
      act(() => {
        const g = find(gameId);
        g.conflicts = null;
        if (action === "cancel") {
          g.status = "not_installed";
          emitGame(g);
        } else {
          simulate(g, "installing", g.channels[0]?.id ?? "", `${settings.libraryDir}\\${g.name}`);
        }
        return null;
      }),
    verify: (gameId) =>
      act(() => {
        const g = find(gameId);
        stop(gameId);
        const total = g.install?.sizeBytes || 1;
        g.status = "verifying";
        g.progress = { phase: "verifying", bytesDone: 0, bytesTotal: total, filesDone: 0, filesTotal: 900, speedBps: 0, etaSecs: null };
        emitGame(g);
        timers.set(
          gameId,
          setInterval(() => {
            const p = g.progress!;
            p.bytesDone = Math.min(total, p.bytesDone + total / 12);
            p.speedBps = 42e7;
            p.filesDone = Math.round((900 * p.bytesDone) / total);
            p.etaSecs = (total - p.bytesDone) / 42e7;
            if (p.bytesDone >= total) {
              stop(gameId);
              g.progress = null;
              g.status = "installed";
            }
            emitGame(g);
          }, TICK_MS),
        );
        return null;
      }),
    uninstall: async (gameId) => {
      const g = find(gameId);
      await wait(400);
      g.install = null;
      g.status = "not_installed";
      emitGame(g);
      return { keptPaths: ["saves\\slot1.sav", "screenshots"] };
    },
    launch: (gameId) =>
      act(() => {
        const g = find(gameId);
        g.status = "running";
        emitGame(g);
        setTimeout(() => {
          g.status = "installed";
          emitGame(g);
        }, 5000);
        return null;
      }),
    setChannel: (gameId, channelId) =>
      act(() => {
        const g = find(gameId);
        if (g.install) g.install.channel = channelId;
        g.status = "update_available";
        emitGame(g);
        return null;
      }),
    setGameAutoUpdate: (gameId, value) =>
      act(() => {
        const g = find(gameId);
        if (g.install) g.install.autoUpdate = value;
        emitGame(g);
        return null;
      }),
    openInstallFolder: (gameId) => act(() => (find(gameId), null)),
    createShortcut: (gameId) => act(() => (find(gameId), null)),
    releaseNotes: async (gameId, channelId) => {
      const g = find(gameId);
      await wait(250);
      const ch = g.channels.find((c) => c.id === channelId);
      return ch ? { version: ch.version ?? "", publishedAt: ch.publishedAt, markdown: RELEASE_NOTES_MARKDOWN } : null;
    },
    openLink: (gameId, url) =>
      act(() => {
        find(gameId);
        window.open(url, "_blank", "noopener,noreferrer");
        return null;
      }),
    updateSettings: (patch) =>
      act(() => {
        settings = { ...settings, ...patch };
        return clone(settings);
      }),
    chooseFolder: (initial) => act(() => initial ?? settings.libraryDir),
    cacheInfo: () => act(() => ({ bytes: 48e6, path: "%APPDATA%\\RavnLauncher\\cache" })),
    clearCache: () => act(() => null),
    openLogs: () => act(() => null),
    launcherUpdate: () => act(() => clone(launcherUpdate)),
    checkLauncherUpdate: () => act(() => clone(launcherUpdate)),
    installLauncherUpdate: () =>
      act(() => {
        const offer = launcherUpdate;
        if (!offer) throw new Error("No launcher update is available.");
        [0, 0.2, 0.4, 0.6, 0.8, 1].forEach((progress, i) =>
          setTimeout(() => emitUpdate({ ...offer, stage: "downloading", progress, error: null }), i * TICK_MS),
        );
        setTimeout(() => emitUpdate({ ...offer, stage: "ready", progress: 1, error: null }), 6 * TICK_MS);
        return null;
      }),
    windowMinimize: () => act(() => null),
    windowToggleMaximize: () => act(() => null),
    windowClose: () => act(() => null),
    onGame: (h) => (listeners.game.add(h), () => void listeners.game.delete(h)),
    onSnapshot: (h) => (listeners.snapshot.add(h), () => void listeners.snapshot.delete(h)),
    onLauncherUpdate: (h) => (listeners.update.add(h), () => void listeners.update.delete(h)),
  };
  if (typeof window !== "undefined") window.__RAVN_MOCK__ = api;
  return api;
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPageStore, ERROR_TOAST_MS, gameById, TOAST_MS, type PageState } from "../../src/store";
import type { GameView, LauncherUpdate, PageApi, Snapshot } from "../../src/api/types";

function game(id: string, name = id): GameView {
  return {
    id, category: "game", name, tagline: "", description: "", developer: "", artwork: {}, links: [], announcements: [],
    availability: "available", channels: [], install: null, status: "not_installed", progress: null, error: null, conflicts: null,
  };
}

function snapshot(...games: GameView[]): Snapshot {
  return {
    appVersion: "0.1.5", online: true, catalogRefreshedAt: null, refreshing: false, games, queue: [],
    settings: { libraryDir: "C:\\L", autoUpdateGames: true, autoUpdateLauncher: true, downloadConcurrency: 4, bandwidthLimitKbps: 0, launchOnStartup: false, closeToTray: true, notifications: true },
  };
}

const installed = { root: "/games/b", channel: "stable", version: "1.0.0", buildId: "b1", sizeBytes: 1, autoUpdate: null, updatesBlocked: false };

/** Lets the title events received so far be applied (without frames they wait for a timer). */
const frame = () => new Promise((ok) => setTimeout(ok, 0));

/** A backend that records the order of calls and lets a test emit events and settle replies. */
function fakeApi(first: Snapshot) {
  const calls: string[] = [];
  const handlers: { game?: (g: GameView) => void; snapshot?: (s: Snapshot) => void; update?: (u: LauncherUpdate | null) => void } = {};
  let releaseSnapshot!: (s: Snapshot) => void;
  const api = {
    onGame: (h: (g: GameView) => void) => (calls.push("onGame"), (handlers.game = h), () => {}),
    onLauncherUpdate: (h: (u: LauncherUpdate | null) => void) => (calls.push("onLauncherUpdate"), (handlers.update = h), () => {}),
    onSnapshot: (h: (s: Snapshot) => void) => (calls.push("onSnapshot"), (handlers.snapshot = h), () => {}),
    snapshot: () => (calls.push("snapshot"), new Promise<Snapshot>((ok) => (releaseSnapshot = ok))),
    launcherUpdate: () => (calls.push("launcherUpdate"), Promise.resolve(null)),
  } as unknown as PageApi;
  return { api, calls, handlers, release: () => releaseSnapshot(first) };
}

async function ready(first: Snapshot) {
  const fake = fakeApi(first);
  const store = createPageStore(() => Promise.resolve(fake.api));
  const init = store.getState().init();
  await vi.waitFor(() => expect(fake.calls).toContain("launcherUpdate"));
  fake.release();
  await init;
  return { store, ...fake };
}

describe("init", () => {
  it("subscribes to game, launcher update and snapshot before asking for both records", async () => {
    const { calls, store } = await ready(snapshot(game("a"), game("b")));
    expect(calls).toEqual(["onGame", "onLauncherUpdate", "onSnapshot", "snapshot", "launcherUpdate"]);
    expect(store.getState()).toMatchObject({ loading: false, loadError: null, page: { kind: "game", gameId: "a" } });
  });

  it("opens the empty page for an empty library", async () => {
    const { store } = await ready(snapshot());
    expect(store.getState().page).toEqual({ kind: "empty" });
  });

  it.each([
    ["a failed binding", () => Promise.reject(new Error("no bridge")), "no bridge"],
    [
      "a rejected snapshot carrying a command error record",
      () => Promise.resolve({ ...fakeApi(snapshot()).api, snapshot: () => Promise.reject({ code: "io", message: "Disk gone." }) } as PageApi),
      "Disk gone.",
    ],
    ["a rejection with a plain text", () => Promise.reject("Command snapshot not found"), "Command snapshot not found"],
  ])("%s ends loading with the failure text", async (_, bind, text) => {
    const store = createPageStore(bind as () => Promise<PageApi>);
    await store.getState().init();
    expect(store.getState()).toMatchObject({ loading: false, loadError: text, snapshot: null });
  });

  it("lets the first load overwrite a snapshot event that came while it waited", async () => {
    const fake = fakeApi(snapshot(game("a")));
    const store = createPageStore(() => Promise.resolve(fake.api));
    const init = store.getState().init();
    await vi.waitFor(() => expect(fake.calls).toContain("snapshot"));
    fake.handlers.snapshot!(snapshot(game("z")));
    fake.release();
    await init;
    expect(store.getState().snapshot!.games.map((g) => g.id)).toEqual(["a"]);
    expect(store.getState().page).toEqual({ kind: "game", gameId: "a" });
  });
});

describe("events", () => {
  it("drops a title event that comes before the first snapshot", async () => {
    const fake = fakeApi(snapshot(game("a")));
    const store = createPageStore(() => Promise.resolve(fake.api));
    const init = store.getState().init();
    await vi.waitFor(() => expect(fake.calls).toContain("snapshot"));
    fake.handlers.game!(game("early"));
    expect(store.getState().snapshot).toBeNull();
    fake.release();
    await init;
  });

  it("applies a burst of title events together and in order: the last record of a title wins, a new title is appended", async () => {
    const { store, handlers } = await ready(snapshot(game("a"), game("b")));
    let updates = 0;
    store.subscribe(() => updates++);
    handlers.game!({ ...game("a"), status: "installing" });
    handlers.game!(game("c"));
    handlers.game!({ ...game("b"), status: "error" });
    handlers.game!({ ...game("a"), status: "paused" });
    handlers.game!({ ...game("c"), name: "C renamed" });
    await frame();
    expect(updates).toBe(1);
    const { snapshot: shown } = store.getState();
    expect(shown!.games.map((g) => [g.id, g.name, g.status])).toEqual([
      ["a", "a", "paused"],
      ["b", "b", "error"],
      ["c", "C renamed", "not_installed"],
    ]);
    expect(gameById(store.getState(), "c")?.name).toBe("C renamed");
    expect(gameById(store.getState(), "zz")).toBeUndefined();
  });

  const listed = (s: PageState) => s.library.buckets.map((b) => b.map((e) => e.id));
  const library = () => snapshot(game("b", "Bravo"), game("a", "Alpha"), { ...game("s", "Sierra"), category: "software" });

  it.each([
    ["a status with progress", { ...game("a", "Alpha"), status: "installing", progress: { phase: "downloading", bytesDone: 1, bytesTotal: 2, filesDone: 0, filesTotal: 1, speedBps: 1, etaSecs: null } }, null],
    ["new images", { ...game("a", "Alpha"), artwork: { icon: "ravn-asset://a", logo: "ravn-asset://l" } }, null],
    ["an error", { ...game("a", "Alpha"), status: "error", error: { code: "io", message: "x" } }, null],
    ["a new name", game("a", "Zulu"), [[], ["b", "a"], [], ["s"]]],
    ["a new category", { ...game("a", "Alpha"), category: "software" }, [[], ["b"], [], ["a", "s"]]],
    ["an install", { ...game("a", "Alpha"), status: "installed", install: installed }, [["a"], ["b"], [], ["s"]]],
    ["a new title", game("c", "Charlie"), [[], ["a", "b", "c"], [], ["s"]]],
  ] as const)("an event with %s keeps the library only when it keeps the title's place", async (_, record, relisted) => {
    const { store, handlers } = await ready(library());
    const before = store.getState().library;
    expect(listed(store.getState())).toEqual([[], ["a", "b"], [], ["s"]]);
    handlers.game!(record as GameView);
    await frame();
    expect(gameById(store.getState(), record.id)).toBe(record);
    if (relisted === null) expect(store.getState().library).toBe(before);
    else expect(listed(store.getState())).toEqual(relisted);
  });

  it("makes the library once for a burst that changes it", async () => {
    const { store, handlers } = await ready(library());
    const libraries = new Set<unknown>();
    store.subscribe((s) => libraries.add(s.library));
    handlers.game!({ ...game("a", "Zulu"), status: "installed" });
    handlers.game!({ ...game("b", "Bravo"), status: "installed", install: installed });
    handlers.game!(game("c", "Charlie"));
    handlers.game!({ ...game("s", "Sierra"), category: "software", status: "running" });
    await frame();
    expect(libraries.size).toBe(1);
    expect(listed(store.getState())).toEqual([["b"], ["c", "a"], [], ["s"]]);
  });

  it("drops title records still waiting when a snapshot replaces the library", async () => {
    const { store, handlers } = await ready(snapshot(game("a"), game("b")));
    handlers.game!({ ...game("a"), status: "installing" });
    handlers.snapshot!(snapshot(game("a", "Alpha"), game("b")));
    await frame();
    expect(store.getState().snapshot!.games.map((g) => [g.name, g.status])).toEqual([
      ["Alpha", "not_installed"],
      ["b", "not_installed"],
    ]);
  });

  it.each([
    ["at the next frame", true],
    ["without frames, as in a hidden window", false],
  ])("applies a burst %s", async (_, frames) => {
    const callbacks: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => callbacks.push(cb));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    try {
      const { store, handlers } = await ready(snapshot(game("a")));
      vi.useFakeTimers();
      handlers.game!({ ...game("a"), status: "installing" });
      expect(store.getState().snapshot!.games[0].status).toBe("not_installed");
      if (frames) callbacks.splice(0).forEach((cb) => cb(0));
      else vi.advanceTimersByTime(1000);
      expect(store.getState().snapshot!.games[0].status).toBe("installing");
      // The other way of applying it finds nothing left to apply.
      callbacks.splice(0).forEach((cb) => cb(0));
      vi.advanceTimersByTime(1000);
      expect(store.getState().snapshot!.games[0].status).toBe("installing");
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it.each([
    ["a shown title that left moves to the first title", { kind: "game", gameId: "b" }, ["c", "a"], { kind: "game", gameId: "c" }],
    ["a shown title that stays keeps the page", { kind: "game", gameId: "b" }, ["c", "b"], { kind: "game", gameId: "b" }],
    ["the empty page moves to the first title", { kind: "empty" }, ["c"], { kind: "game", gameId: "c" }],
    ["the empty page stays empty without titles", { kind: "empty" }, [], { kind: "empty" }],
    ["downloads are never switched away from", { kind: "downloads" }, [], { kind: "downloads" }],
    ["settings are never switched away from", { kind: "settings" }, ["c"], { kind: "settings" }],
    ["a shown title with an empty library goes to the empty page", { kind: "game", gameId: "a" }, [], { kind: "empty" }],
  ] as const)("snapshot event: %s", async (_, before, ids, after) => {
    const { store, handlers } = await ready(snapshot(game("a"), game("b")));
    store.getState().navigate(before);
    handlers.snapshot!(snapshot(...ids.map((id) => game(id))));
    expect(store.getState().page).toEqual(after);
    expect(store.getState().snapshot!.games.map((g) => g.id)).toEqual(ids);
  });

  it("launcher update events replace the record and null clears it", async () => {
    const { store, handlers } = await ready(snapshot());
    const offer: LauncherUpdate = { version: "0.2.0", notes: "", stage: "available", progress: null, error: null };
    handlers.update!(offer);
    expect(store.getState().launcherUpdate).toEqual(offer);
    handlers.update!(null);
    expect(store.getState().launcherUpdate).toBeNull();
  });

  it("setSettings does nothing without a snapshot", () => {
    const store = createPageStore(() => new Promise(() => {}));
    store.getState().setSettings(snapshot().settings);
    expect(store.getState().snapshot).toBeNull();
  });
});

describe("run and toasts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function bound() {
    const api = { launch: vi.fn() } as unknown as PageApi & { launch: ReturnType<typeof vi.fn> };
    const store = createPageStore(() => Promise.resolve(api));
    store.setState({ api });
    return { store, api };
  }

  it("resolves to the reply on success", async () => {
    const { store, api } = await bound();
    api.launch.mockResolvedValue(null);
    await expect(store.getState().run((a) => a.launch("x"), "Couldn't launch X")).resolves.toBeNull();
    expect(store.getState().toasts).toEqual([]);
  });

  it.each([
    ["a command error record", { code: "busy", message: "Wait for the current operation to finish." }, "Wait for the current operation to finish."],
    ["a thrown error", new Error("unknown game x"), "unknown game x"],
    ["a plain text", "invalid args `gameId` for command `launch_game`", "invalid args `gameId` for command `launch_game`"],
    ["any other value", 42, "42"],
  ])("turns %s into an error toast and resolves to undefined", async (_, reason, body) => {
    const { store, api } = await bound();
    api.launch.mockRejectedValue(reason);
    await expect(store.getState().run((a) => a.launch("x"), "Couldn't launch X")).resolves.toBeUndefined();
    expect(store.getState().toasts).toEqual([{ id: 1, tone: "error", title: "Couldn't launch X", body }]);
  });

  it("titles a failure without a title 'Something went wrong'", async () => {
    const { store, api } = await bound();
    api.launch.mockRejectedValue(new Error("x"));
    await store.getState().run((a) => a.launch("x"));
    expect(store.getState().toasts[0].title).toBe("Something went wrong");
  });

  it("does nothing before the API is bound", async () => {
    const store = createPageStore(() => new Promise(() => {}));
    const call = vi.fn();
    await expect(store.getState().run(call)).resolves.toBeUndefined();
    expect(call).not.toHaveBeenCalled();
  });

  it("removes error toasts after 8 s and others after 4.5 s; an early dismissal leaves the rest", async () => {
    const { store } = await bound();
    const s = store.getState();
    const err = s.toast({ tone: "error", title: "e" });
    const ok = s.toast({ tone: "success", title: "s" });
    const info = s.toast({ tone: "info", title: "i" });
    expect([err, ok, info]).toEqual([1, 2, 3]);
    s.dismissToast(info);
    s.dismissToast(info);
    vi.advanceTimersByTime(TOAST_MS - 1);
    expect(store.getState().toasts.map((t) => t.id)).toEqual([1, 2]);
    vi.advanceTimersByTime(1);
    expect(store.getState().toasts.map((t) => t.id)).toEqual([1]);
    vi.advanceTimersByTime(ERROR_TOAST_MS - TOAST_MS - 1);
    expect(store.getState().toasts.map((t) => t.id)).toEqual([1]);
    vi.advanceTimersByTime(1);
    expect(store.getState().toasts).toEqual([]);
  });
});

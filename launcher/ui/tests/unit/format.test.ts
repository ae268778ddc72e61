import { describe, expect, it } from "vitest";
import {
  activeOperations,
  availabilityNote,
  compareVersions,
  formatBytes,
  formatDate,
  formatPercent,
  formatRelativeTime,
  formatSpeed,
  formatTimeLeft,
  percent,
  statusPresentation,
} from "../../src/format";
import type { GameView } from "../../src/api/types";

function game(over: Partial<GameView>): GameView {
  return {
    id: "g",
    category: "game",
    name: "G",
    tagline: "",
    description: "",
    developer: "",
    artwork: {},
    links: [],
    announcements: [],
    availability: "available",
    channels: [],
    install: null,
    status: "not_installed",
    progress: null,
    error: null,
    conflicts: null,
    ...over,
  };
}

const install = { root: "C:\\G", channel: "stable", version: "1.0.0", buildId: "b", sizeBytes: 1, autoUpdate: null, updatesBlocked: false };

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Infinity, "0 B"],
    [NaN, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [102400, "100 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [3_400_000, "3.2 MB"],
    [1024 ** 3 * 18.4, "18.4 GB"],
    [2 ** 40, "1.0 TB"],
    [2 ** 50, "1024 TB"],
  ])("%s bytes -> %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it("takes a number of decimals", () => expect(formatBytes(1536, 2)).toBe("1.50 KB"));
});

describe("formatSpeed", () => {
  it.each([
    [42 * 1024 * 1024, "42.0 MB/s"],
    [0, "0 B/s"],
    [512, "512 B/s"],
  ])("%s -> %s", (n, text) => expect(formatSpeed(n)).toBe(text));
});

describe("formatTimeLeft", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    [0, "<1s"],
    [0.4, "<1s"],
    [9, "9s"],
    [59.4, "59s"],
    [59.5, "1m 00s"],
    [60, "1m 00s"],
    [247, "4m 07s"],
    [3599.6, "1h 0m"],
    [3600, "1h 0m"],
    [7322, "2h 2m"],
  ])("%s -> %s", (s, text) => expect(formatTimeLeft(s as number | null)).toBe(text));
});

describe("dates", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();

  it.each([
    ["2026-03-05T10:00:00Z", "Mar 5, 2026"],
    [null, "—"],
    ["", "—"],
    ["not a date", "—"],
  ])("formatDate(%s) -> %s", (t, text) => expect(formatDate(t, "en-US")).toBe(text));

  it.each([
    [ago(0), "just now"],
    [ago(44), "just now"],
    [ago(-600), "just now"],
    [ago(45), "1 min ago"],
    [ago(3599), "60 min ago"],
    [ago(3600), "1 h ago"],
    [ago(86399), "24 h ago"],
    [ago(86400), "Mar 9, 2026"],
    ["", "never"],
    [null, "never"],
    ["garbage", "never"],
  ])("formatRelativeTime(%s) -> %s", (t, text) => expect(formatRelativeTime(t, now, "en-US")).toBe(text));
});

describe("percent", () => {
  it.each([
    [5, 0, 0],
    [5, -1, 0],
    [50, 100, 50],
    [150, 100, 100],
    [-3, 100, 0],
  ])("percent(%s, %s) = %s", (d, t, p) => expect(percent(d, t)).toBe(p));

  it.each([
    [5, "5.0"],
    [0.05, "0.0"],
    [9.99, "9.9"],
    [10, "10"],
    [42.37, "42"],
    [99.9, "99"],
    [100, "100"],
  ])("formatPercent(%s) = %s", (p, text) => expect(formatPercent(p)).toBe(text));
});

describe("compareVersions", () => {
  it.each([
    ["1.0.0-rc.1", "1.0.0-rc.1.1", -1],
    ["1.0.0-2", "1.0.0-beta", -1],
    ["1.0", "1.0.0", 0],
    ["v1.2.3", "1.2.3", 0],
    ["1.10.0", "1.9.9", 1],
    ["2.0.0-rc.1", "2.0.0", -1],
    ["1.0.0-alpha.2", "1.0.0-alpha.10", -1],
    ["1.0.0+build5", "1.0.0", 0],
    ["1.0.0-beta", "1.0.0-alpha", 1],
    ["1.0.0-x-y", "1.0.0-x-z", -1],
    ["1.9.0", "1.10.0", -1],
    ["abc", "0.0.0", 0],
  ])("%s vs %s = %s", (a, b, r) => {
    expect(compareVersions(a, b)).toBe(r);
    expect(compareVersions(b, a)).toBe(-r || 0);
  });
});

describe("statusPresentation", () => {
  it.each([
    [game({ status: "not_installed" }), "Not installed", "muted", false],
    [game({ status: "not_installed", availability: "archived" }), "Unavailable", "muted", false],
    [game({ status: "queued" }), "Queued", "accent", true],
    [game({ status: "repairing" }), "Repairing", "accent", true],
    [game({ status: "paused" }), "Paused", "warning", false],
    [game({ status: "update_available" }), "Update available", "warning", false],
    [game({ status: "running" }), "Running", "success", false],
    [game({ status: "error" }), "Error", "danger", false],
    [game({ status: "error", conflicts: { paths: ["a"] } }), "Needs attention", "danger", false],
    [game({ status: "installed", install }), "Ready to play", "idle", false],
    [game({ status: "installed", install, category: "software" }), "Ready to launch", "idle", false],
    [game({ status: "installed", install: { ...install, updatesBlocked: true } }), "Updates unavailable", "idle", false],
    [game({ status: "installed", install, availability: "unavailable" }), "No longer available", "idle", false],
  ])("%#: %s", (g, label, tone, busy) => expect(statusPresentation(g)).toEqual({ label, tone, busy }));

  it("prefers the archived note over a blocked channel", () =>
    expect(availabilityNote(game({ availability: "archived", install: { ...install, updatesBlocked: true } }))).toBe("Archived"));
});

describe("activeOperations", () => {
  const a = game({ id: "a", status: "installing" });
  const b = game({ id: "b", status: "paused" });
  const c = game({ id: "c", status: "installed" });
  const d = game({ id: "d", status: "verifying" });
  it.each([
    ["queue order first, then the rest in snapshot order", [a, b, c, d], ["b", "a"], ["b", "a", "d"]],
    ["queued ids without a title or in another state are skipped", [a, c], ["x", "c", "a"], ["a"]],
    ["an empty queue lists every title with an operation", [a, b, c], [], ["a", "b"]],
    ["an id twice in the queue is listed once", [a], ["a", "a"], ["a"]],
  ])("%s", (_, games, queue, ids) => expect(activeOperations(games, queue).map((g) => g.id)).toEqual(ids));
});

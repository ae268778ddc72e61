// Pure text helpers shared by the views. They hold no state and read nothing but their inputs
// (the user's locale and time zone aside), so tests drive them as tables.
import type { ChannelView, GameView, GameStatus } from "./api/types";

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** "0 B" for zero, negative or non-finite counts; the unit stops at TB. */
export function formatBytes(bytes: number, decimals = 1): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  // log2 is exact at powers of two, where a natural-log quotient can land just below the unit.
  const index = Math.max(0, Math.min(UNITS.length - 1, Math.floor(Math.log2(bytes) / 10)));
  const scaled = bytes / 1024 ** index;
  const text = index === 0 || scaled >= 100 ? scaled.toFixed(0) : scaled.toFixed(decimals);
  return `${text} ${UNITS[index]}`;
}

/**
 * The number of parallel downloads the launcher runs for a stored setting: it keeps the
 * setting as read and clamps it for the engine (0 downloads one file at a time, at most 16).
 */
export function engineConcurrency(setting: number): number {
  if (!Number.isFinite(setting) || setting < 1) return 1;
  return Math.min(16, Math.floor(setting));
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond, 1)}/s`;
}

export function formatTimeLeft(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "—";
  if (seconds < 1) return "<1s";
  const t = Math.round(seconds);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${String(s).padStart(2, "0")}s`;
  return `${s}s`;
}

function parseTime(text: string | null | undefined): number | null {
  if (!text) return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

export function formatDate(text: string | null | undefined, locale?: string): string {
  const t = parseTime(text);
  if (t === null) return "—";
  return new Intl.DateTimeFormat(locale, { year: "numeric", month: "short", day: "numeric" }).format(t);
}

export function formatRelativeTime(
  text: string | null | undefined,
  now: number = Date.now(),
  locale?: string,
): string {
  const t = parseTime(text);
  if (t === null) return "never";
  const r = Math.round((now - t) / 1000);
  if (r < 45) return "just now";
  if (r < 3600) return `${Math.round(r / 60)} min ago`;
  if (r < 86400) return `${Math.round(r / 3600)} h ago`;
  return formatDate(text, locale);
}

export function percent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, (done / total) * 100));
}

/** One decimal below 10 %, none from 10 % on; rounded down so nothing reads 100 % too early. */
export function formatPercent(value: number): string {
  if (value < 10) return (Math.floor(value * 10) / 10).toFixed(1);
  return String(Math.floor(value));
}

export function releasedChannels(channels: ChannelView[]): ChannelView[] {
  return channels.filter((c) => c.version !== null);
}

interface ParsedVersion {
  core: number[];
  pre: string[] | null;
}

function parseVersion(text: string): ParsedVersion {
  let v = text.startsWith("v") ? text.slice(1) : text;
  const plus = v.indexOf("+");
  if (plus >= 0) v = v.slice(0, plus);
  const dash = v.indexOf("-");
  const core = dash >= 0 ? v.slice(0, dash) : v;
  const pre = dash >= 0 ? v.slice(dash + 1).split(".") : null;
  return {
    core: core.split(".").map((p) => {
      const digits = /^\d*/.exec(p)![0];
      return digits ? Number(digits) : 0;
    }),
    pre,
  };
}

const DIGITS = /^\d+$/;

/** -1, 0 or 1, in semantic-version order (a leading "v" and build metadata are ignored). */
export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const x = parseVersion(a);
  const y = parseVersion(b);
  const n = Math.max(x.core.length, y.core.length);
  for (let i = 0; i < n; i++) {
    const p = x.core[i] ?? 0;
    const q = y.core[i] ?? 0;
    if (p !== q) return p < q ? -1 : 1;
  }
  if (x.pre === null && y.pre === null) return 0;
  if (x.pre === null) return 1;
  if (y.pre === null) return -1;
  const m = Math.max(x.pre.length, y.pre.length);
  for (let i = 0; i < m; i++) {
    const p = x.pre[i];
    const q = y.pre[i];
    if (p === undefined) return -1;
    if (q === undefined) return 1;
    const pd = DIGITS.test(p);
    const qd = DIGITS.test(q);
    if (pd && qd) {
      const diff = Number(p) - Number(q);
      if (diff !== 0) return diff < 0 ? -1 : 1;
    } else if (pd !== qd) {
      return pd ? -1 : 1;
    } else if (p !== q) {
      return p < q ? -1 : 1;
    }
  }
  return 0;
}

export type Tone = "idle" | "muted" | "accent" | "success" | "warning" | "danger";

export interface StatusPresentation {
  label: string;
  tone: Tone;
  busy: boolean;
}

export interface ActionWords {
  verb: "Play" | "Launch";
  noun: "game" | "app";
  ready: "Ready to play" | "Ready to launch";
}

export function isSoftware(game: Pick<GameView, "category">): boolean {
  return game.category === "software";
}

export function actionWords(game: Pick<GameView, "category">): ActionWords {
  return isSoftware(game)
    ? { verb: "Launch", noun: "app", ready: "Ready to launch" }
    : { verb: "Play", noun: "game", ready: "Ready to play" };
}

export function availabilityNote(game: GameView): string | null {
  if (game.availability === "archived") return "Archived";
  if (game.availability === "unavailable") return "No longer available";
  if (game.install?.updatesBlocked) return "Updates unavailable";
  return null;
}

const BUSY: Partial<Record<GameStatus, string>> = {
  queued: "Queued",
  installing: "Installing",
  updating: "Updating",
  verifying: "Verifying",
  repairing: "Repairing",
};

export function statusPresentation(game: GameView): StatusPresentation {
  const busy = BUSY[game.status];
  if (busy) return { label: busy, tone: "accent", busy: true };
  switch (game.status) {
    case "not_installed":
      return {
        label: game.availability === "available" ? "Not installed" : "Unavailable",
        tone: "muted",
        busy: false,
      };
    case "paused":
      return { label: "Paused", tone: "warning", busy: false };
    case "update_available":
      return { label: "Update available", tone: "warning", busy: false };
    case "running":
      return { label: "Running", tone: "success", busy: false };
    case "error":
      return { label: game.conflicts ? "Needs attention" : "Error", tone: "danger", busy: false };
    default:
      return { label: availabilityNote(game) ?? actionWords(game).ready, tone: "idle", busy: false };
  }
}

export const TONE_TEXT: Record<Tone, string> = {
  idle: "text-fg-subtle",
  muted: "text-fg-subtle",
  accent: "text-accent",
  success: "text-success",
  warning: "text-warning",
  danger: "text-danger",
};

export const TONE_DOT: Record<Tone, string> = {
  idle: "bg-transparent",
  muted: "bg-transparent",
  accent: "bg-accent",
  success: "bg-success",
  warning: "bg-warning",
  danger: "bg-danger",
};

const ACTIVE: ReadonlySet<GameStatus> = new Set([
  "queued",
  "installing",
  "updating",
  "verifying",
  "repairing",
  "paused",
]);

/** Titles with an operation: queue order first, then any other such title in snapshot order. */
export function activeOperations(games: GameView[], queue: string[]): GameView[] {
  // Only the queued titles are looked up by id: the sidebar counts these once per frame while
  // title events arrive, and a map of a whole large library each time holds the page up.
  const byId = new Map<string, GameView>();
  if (queue.length > 0) {
    const queued = new Set(queue);
    for (const g of games) if (queued.has(g.id)) byId.set(g.id, g);
  }
  const out: GameView[] = [];
  const seen = new Set<string>();
  for (const id of queue) {
    const g = byId.get(id);
    if (g && ACTIVE.has(g.status) && !seen.has(id)) {
      out.push(g);
      seen.add(id);
    }
  }
  for (const g of games) {
    if (ACTIVE.has(g.status) && !seen.has(g.id)) {
      out.push(g);
      seen.add(g.id);
    }
  }
  return out;
}

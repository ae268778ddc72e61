import { memo, useDeferredValue, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ArrowUpCircle, Download, Search, Settings as SettingsIcon } from "lucide-react";
import type { GameView, LauncherUpdate } from "../api/types";
import { activeOperations, percent, statusPresentation, TONE_DOT, TONE_TEXT } from "../format";
import { pageStore, usePage } from "../store";
import { Button, ProgressBar, cx } from "../components/ui";
import { GameIcon } from "./common";

export interface LibraryGroup {
  heading: string | null;
  installed: GameView[];
  available: GameView[];
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

/** The library in the user's locale order of names; sorted once per library, not per keystroke. */
export function sortLibrary(games: GameView[]): GameView[] {
  return [...games].sort((a, b) => collator.compare(a.name, b.name));
}

/**
 * The sidebar's groups from a library already in name order: by category only when the whole
 * library holds both, installed first.
 */
export function groupLibrary(sorted: GameView[], typed: string): LibraryGroup[] {
  const query = typed.trim().toLowerCase();
  const matches = query ? sorted.filter((g) => g.name.toLowerCase().includes(query)) : sorted;
  const split = (list: GameView[], heading: string | null): LibraryGroup => ({
    heading,
    installed: list.filter((g) => g.install),
    available: list.filter((g) => !g.install),
  });
  const categories = new Set(sorted.map((g) => g.category ?? "game"));
  if (categories.size < 2) return matches.length ? [split(matches, null)] : [];
  const isSoftware = (g: GameView) => g.category === "software";
  const groups = [split(matches.filter((g) => !isSoftware(g)), "Games"), split(matches.filter(isSoftware), "Software")];
  return groups.filter((g) => g.installed.length + g.available.length > 0);
}

const TitleRow = memo(function TitleRow({ game, current }: { game: GameView; current: boolean }) {
  const status = statusPresentation(game);
  const showLabel = status.busy || ["update_available", "paused", "running", "error"].includes(game.status);
  const dimmed = !game.install && game.availability !== "available";
  return (
    <button
      type="button"
      aria-current={current ? "page" : undefined}
      onClick={() => pageStore.getState().navigate({ kind: "game", gameId: game.id })}
      className={cx(
        "group relative flex h-12 w-full items-center gap-2.5 rounded-md px-2 text-left transition-colors",
        current ? "bg-surface-3" : "hover:bg-surface-2",
        dimmed && "opacity-60",
      )}
    >
      {current && <span aria-hidden className="absolute left-0 top-2 bottom-2 w-0.5 rounded-full bg-accent" />}
      <GameIcon game={game} size={32} />
      <span className="min-w-0 flex-1">
        <span className={cx("block truncate text-[13px] font-medium", current ? "text-fg" : "text-fg/90")}>
          <bdi>{game.name}</bdi>
        </span>
        {showLabel && <span className={cx("block truncate text-[11.5px]", TONE_TEXT[status.tone])}>{status.label}</span>}
      </span>
      <span aria-hidden className={cx("size-1.5 shrink-0 rounded-full", TONE_DOT[status.tone])} />
      {game.progress && (
        <span aria-hidden className="absolute inset-x-2 bottom-0 h-px overflow-hidden bg-transparent">
          <span
            className="block h-full bg-accent"
            style={{ width: `${percent(game.progress.bytesDone, game.progress.bytesTotal)}%` }}
          />
        </span>
      )}
    </button>
  );
});

type ListItem =
  | { kind: "group"; key: string; text: string }
  | { kind: "sub"; key: string; text: string }
  | { kind: "row"; key: string; game: GameView };

// Every item has a fixed height, so the list can place any item without measuring it.
const ITEM_HEIGHT = { group: 36, sub: 28, row: 48 } as const;
const OVERSCAN_PX = 480;

function listItems(groups: LibraryGroup[]): ListItem[] {
  const items: ListItem[] = [];
  for (const g of groups) {
    if (g.heading) items.push({ kind: "group", key: `g:${g.heading}`, text: g.heading });
    for (const [text, list] of [["Installed", g.installed], ["Available", g.available]] as const) {
      if (!list.length) continue;
      items.push({ kind: "sub", key: `s:${g.heading}:${text}`, text });
      for (const game of list) items.push({ kind: "row", key: game.id, game });
    }
  }
  return items;
}

/**
 * The library list. Only the items in and near the visible part are rendered, so a library
 * of hundreds of titles shows and filters as fast as a short one.
 */
function LibraryList({ groups, currentId }: { groups: LibraryGroup[]; currentId: string | null }) {
  const scroller = useRef<HTMLElement | null>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const items = useMemo(() => listItems(groups), [groups]);
  const offsets = useMemo(() => {
    const out = new Array<number>(items.length + 1);
    out[0] = 0;
    items.forEach((item, i) => (out[i + 1] = out[i] + ITEM_HEIGHT[item.kind]));
    return out;
  }, [items]);

  useLayoutEffect(() => {
    const el = scroller.current!.parentElement!;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    const resize = new ResizeObserver(measure);
    resize.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      resize.disconnect();
    };
  }, []);

  const from = Math.max(0, view.top - OVERSCAN_PX);
  const to = view.top + view.height + OVERSCAN_PX;
  let first = 0;
  let last = items.length;
  for (let lo = 0, hi = items.length; lo < hi; ) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= from) lo = first = mid + 1;
    else hi = mid;
  }
  for (let lo = first, hi = items.length; lo < hi; ) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] < to) lo = last = mid + 1;
    else hi = mid;
  }
  const rows = items.reduce((n, item) => n + (item.kind === "row" ? 1 : 0), 0);

  return (
    <div
      ref={(el) => void (scroller.current = el)}
      data-count={rows}
      className="relative"
      style={{ height: offsets[items.length] }}
    >
      {items.slice(first, last).map((item, i) => (
        <div
          key={item.key}
          className="absolute inset-x-0"
          style={{ top: offsets[first + i], height: ITEM_HEIGHT[item.kind] }}
        >
          {item.kind === "row" ? (
            <TitleRow game={item.game} current={item.game.id === currentId} />
          ) : item.kind === "group" ? (
            <div className="flex h-full items-end px-2 pb-1 text-[12px] font-semibold text-fg">{item.text}</div>
          ) : (
            <div className="flex h-full items-end px-2 pb-1.5 text-[10.5px] font-semibold uppercase tracking-[0.1em] text-fg-subtle">
              {item.text}
            </div>
          )}
        </div>
      ))}
    </div>
  );
}

function LauncherUpdateCard({ update }: { update: LauncherUpdate }) {
  const run = usePage((s) => s.run);
  const label =
    update.stage === "ready"
      ? "Restart to update"
      : update.stage === "available"
        ? "Update and restart"
        : update.stage === "installing"
          ? "Installing…"
          : "Downloading…";
  const busy = update.stage === "downloading" || update.stage === "installing";
  return (
    <div role="status" className="mx-3 mb-3 rounded-lg border border-line bg-surface-2 p-3 animate-rise-in">
      <div className="flex items-center gap-2 text-[13px] font-medium text-fg">
        <ArrowUpCircle className="size-4 text-accent" />
        RavnLauncher <bdi>{update.version}</bdi>
      </div>
      {update.stage === "downloading" && (
        <div className="mt-2.5">
          <ProgressBar label="Launcher update download" value={update.progress === null ? null : update.progress * 100} />
        </div>
      )}
      {update.error && <div className="mt-2 text-[12px] text-danger">{update.error}</div>}
      <Button
        variant="primary"
        size="sm"
        className="mt-3 w-full"
        disabled={busy}
        onClick={() => void run((a) => a.installLauncherUpdate(), "Couldn't update RavnLauncher")}
      >
        {label}
      </Button>
    </div>
  );
}

export function Sidebar() {
  const games = usePage((s) => s.snapshot?.games);
  const queue = usePage((s) => s.snapshot?.queue);
  const page = usePage((s) => s.page);
  const update = usePage((s) => s.launcherUpdate);
  const [typed, setTyped] = useState("");
  // The field follows every key at once; the list follows at a lower priority, so a long
  // library never holds a keystroke back.
  const query = useDeferredValue(typed);
  const sorted = useMemo(() => sortLibrary(games ?? []), [games]);
  const groups = useMemo(() => groupLibrary(sorted, query), [sorted, query]);
  const active = useMemo(() => activeOperations(games ?? [], queue ?? []).length, [games, queue]);
  const currentId = page.kind === "game" ? page.gameId : null;
  const navItem = (kind: "downloads" | "settings") =>
    cx(
      "flex w-full items-center gap-2.5 rounded-md px-2.5 py-2 text-[13px] font-medium transition-colors [&_svg]:size-4",
      page.kind === kind ? "bg-surface-3 text-fg [&_svg]:text-accent" : "text-fg-muted hover:bg-surface-2 hover:text-fg",
    );

  return (
    <aside className="flex w-[248px] shrink-0 flex-col border-r border-line bg-surface">
      <div className="p-3 pb-2">
        <label className="relative block">
          <Search aria-hidden className="pointer-events-none absolute left-2.5 top-1/2 size-3.5 -translate-y-1/2 text-fg-subtle" />
          <input
            type="search"
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            placeholder="Search library"
            aria-label="Search library"
            className="h-8 w-full rounded-md border border-line bg-surface-2 pl-8 pr-2.5 text-[13px] text-fg outline-none placeholder:text-fg-subtle focus:border-accent-dim"
          />
        </label>
      </div>
      <nav aria-label="Library" className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {groups.length === 0 ? (
          <p className="px-2 py-6 text-center text-[12.5px] text-fg-subtle">
            {query.trim() ? "Nothing matches your search." : "Nothing here yet."}
          </p>
        ) : (
          <LibraryList groups={groups} currentId={currentId} />
        )}
      </nav>
      {update && <LauncherUpdateCard update={update} />}
      <div className="space-y-0.5 border-t border-line p-2">
        <button
          type="button"
          aria-current={page.kind === "downloads" ? "page" : undefined}
          className={navItem("downloads")}
          onClick={() => pageStore.getState().navigate({ kind: "downloads" })}
        >
          <Download />
          <span className="flex-1 text-left">Downloads</span>
          {active > 0 && (
            <span className="rounded-full bg-accent px-1.5 py-px text-[11px] font-semibold text-accent-fg">{active}</span>
          )}
        </button>
        <button
          type="button"
          aria-current={page.kind === "settings" ? "page" : undefined}
          className={navItem("settings")}
          onClick={() => pageStore.getState().navigate({ kind: "settings" })}
        >
          <SettingsIcon />
          <span className="flex-1 text-left">Settings</span>
        </button>
      </div>
    </aside>
  );
}

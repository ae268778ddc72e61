import { memo, useDeferredValue, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ArrowUpCircle, Download, Search, Settings as SettingsIcon } from "lucide-react";
import type { GameView, LauncherUpdate, Snapshot } from "../api/types";
import { activeOperations, percent, statusPresentation, TONE_DOT, TONE_TEXT } from "../format";
import { groupLibrary, matchLibrary, type Library, type LibraryEntry, type LibraryGroup, type Matches } from "../library";
import { pageStore, useGame, usePage } from "../store";
import { Button, ProgressBar, cx } from "../components/ui";
import { GameIcon } from "./common";

// A row reads its own record, so a title event renders the rows of that title alone.
const TitleRow = memo(function TitleRow({ id, current }: { id: string; current: boolean }) {
  const game = useGame(id);
  return game ? <TitleRowOf game={game} current={current} /> : null;
});

function TitleRowOf({ game, current }: { game: GameView; current: boolean }) {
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
}

// Every item has a fixed height, so the list can place any item without measuring it, and a
// run of title rows is one block whose rows are found by arithmetic.
const ITEM_HEIGHT = { group: 36, sub: 28, row: 48 } as const;
const OVERSCAN_PX = 480;

type Block =
  | { kind: "group" | "sub"; key: string; text: string; top: number; height: number }
  | { kind: "rows"; key: string; entries: LibraryEntry[]; top: number; height: number };

function listBlocks(groups: LibraryGroup[]): { blocks: Block[]; height: number } {
  const blocks: Block[] = [];
  let top = 0;
  const push = (block: Block) => {
    blocks.push(block);
    top += block.height;
  };
  for (const g of groups) {
    if (g.heading) push({ kind: "group", key: `g:${g.heading}`, text: g.heading, top, height: ITEM_HEIGHT.group });
    for (const [text, list] of [["Installed", g.installed], ["Available", g.available]] as const) {
      if (!list.length) continue;
      push({ kind: "sub", key: `s:${g.heading}:${text}`, text, top, height: ITEM_HEIGHT.sub });
      push({ kind: "rows", key: `r:${g.heading}:${text}`, entries: list, top, height: list.length * ITEM_HEIGHT.row });
    }
  }
  return { blocks, height: top };
}

/**
 * The library list. Only the items in and near the visible part are rendered, so a library
 * of 100,000 titles draws and scrolls as fast as a short one.
 */
const LibraryList = memo(function LibraryList({ groups, count, currentId }: { groups: LibraryGroup[]; count: number; currentId: string | null }) {
  const scroller = useRef<HTMLElement | null>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const { blocks, height } = useMemo(() => listBlocks(groups), [groups]);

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
  const shown: { key: string; top: number; height: number; node: ReactNode }[] = [];
  for (const b of blocks) {
    if (b.top + b.height <= from || b.top >= to) continue;
    if (b.kind === "rows") {
      const first = Math.max(0, Math.floor((from - b.top) / ITEM_HEIGHT.row));
      const last = Math.min(b.entries.length, Math.ceil((to - b.top) / ITEM_HEIGHT.row));
      for (let i = first; i < last; i++) {
        const { id } = b.entries[i];
        shown.push({
          key: id,
          top: b.top + i * ITEM_HEIGHT.row,
          height: ITEM_HEIGHT.row,
          node: <TitleRow id={id} current={id === currentId} />,
        });
      }
    } else {
      shown.push({
        key: b.key,
        top: b.top,
        height: b.height,
        node:
          b.kind === "group" ? (
            <div className="flex h-full items-end px-2 pb-1 text-[12px] font-semibold text-fg">{b.text}</div>
          ) : (
            <div className="flex h-full items-end px-2 pb-1.5 text-[10.5px] font-semibold uppercase tracking-[0.1em] text-fg-subtle">
              {b.text}
            </div>
          ),
      });
    }
  }

  return (
    <div ref={(el) => void (scroller.current = el)} data-count={count} className="relative" style={{ height }}>
      {shown.map((item) => (
        <div key={item.key} className="absolute inset-x-0" style={{ top: item.top, height: item.height }}>
          {item.node}
        </div>
      ))}
    </div>
  );
});

// The number of active operations, counted again only when the titles or the queue change.
let counted: { games: GameView[]; queue: string[]; count: number } | null = null;

function activeCount(snapshot: Snapshot | null): number {
  if (!snapshot) return 0;
  if (counted?.games !== snapshot.games || counted.queue !== snapshot.queue) {
    counted = { games: snapshot.games, queue: snapshot.queue, count: activeOperations(snapshot.games, snapshot.queue).length };
  }
  return counted.count;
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
  const library = usePage((s) => s.library);
  const active = usePage((s) => activeCount(s.snapshot));
  const page = usePage((s) => s.page);
  const update = usePage((s) => s.launcherUpdate);
  const [typed, setTyped] = useState("");
  // The field follows every key at once; the list follows at a lower priority, so a long
  // library never holds a keystroke back.
  const query = useDeferredValue(typed);
  // The last matches of this library, which a longer query narrows instead of the whole.
  const last = useRef<{ library: Library; matches: Matches } | null>(null);
  const matches = useMemo(() => {
    const previous = last.current?.library === library ? last.current.matches : null;
    const next = matchLibrary(library, query, previous);
    last.current = { library, matches: next };
    return next;
  }, [library, query]);
  const groups = useMemo(() => groupLibrary(library, matches), [library, matches]);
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
          <LibraryList groups={groups} count={matches.count} currentId={currentId} />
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

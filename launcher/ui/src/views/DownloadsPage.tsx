import { ArrowUp, Download, Pause, Play, X } from "lucide-react";
import type { GameView } from "../api/types";
import { activeOperations, statusPresentation, TONE_TEXT } from "../format";
import { pageStore, usePage } from "../store";
import { Button, IconButton, PageHeader, cx } from "../components/ui";
import { GameIcon } from "./common";
import { ProgressPanel } from "./GamePage";

const run = pageStore.getState().run;
const NO_GAMES: GameView[] = [];
const NO_IDS: string[] = [];

function QueueCard({ game, current }: { game: GameView; current: boolean }) {
  const status = statusPresentation(game);
  const open = () => pageStore.getState().navigate({ kind: "game", gameId: game.id });
  return (
    <div
      data-testid="queue-card"
      className={cx("rounded-lg border bg-surface p-4 animate-fade-in", current ? "border-line-strong" : "border-line")}
    >
      <div className="flex items-center gap-3.5">
        <button type="button" aria-label={`Open ${game.name}`} onClick={open} className="rounded-lg">
          <GameIcon game={game} size={44} />
        </button>
        <div className="min-w-0 flex-1">
          <button type="button" onClick={open} className="block truncate text-left text-[14px] font-semibold text-fg hover:underline">
            <bdi>{game.name}</bdi>
          </button>
          <div className={cx("text-[12px]", current ? TONE_TEXT[status.tone] : "text-fg-subtle")}>
            {current ? status.label : "Queued"}
          </div>
        </div>
        <div className="flex items-center gap-1">
          {!current && (
            <IconButton label="Move to top" disabled>
              <ArrowUp />
            </IconButton>
          )}
          {current &&
            (game.status === "paused" ? (
              <IconButton label="Resume" onClick={() => void run((a) => a.resume(game.id))}>
                <Play />
              </IconButton>
            ) : (
              <IconButton label="Pause" onClick={() => void run((a) => a.pause(game.id))}>
                <Pause />
              </IconButton>
            ))}
          <IconButton label="Cancel" onClick={() => void run((a) => a.cancel(game.id))}>
            <X />
          </IconButton>
        </div>
      </div>
      {current && game.progress && (
        <div className="mt-4">
          <ProgressPanel game={game} />
        </div>
      )}
    </div>
  );
}

export function DownloadsPage() {
  const games = usePage((s) => s.snapshot?.games ?? NO_GAMES);
  const queue = usePage((s) => s.snapshot?.queue ?? NO_IDS);
  const active = activeOperations(games, queue);
  const inQueue = new Set(active.map((g) => g.id));
  const updates = games.filter((g) => g.status === "update_available" && !inQueue.has(g.id));
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto max-w-[920px] px-10 py-10">
        <PageHeader title="Downloads" description="Installs, updates and repairs run one at a time, in queue order." />
        {active.length > 0 && (
          <div className="space-y-3">
            {active.map((g, i) => (
              <QueueCard key={g.id} game={g} current={i === 0} />
            ))}
          </div>
        )}
        {updates.length > 0 && (
          <section className="mt-10">
            <h2 className="mb-3 text-[11px] font-semibold uppercase tracking-[0.12em] text-fg-subtle">Updates available</h2>
            <div className="divide-y divide-line rounded-lg border border-line bg-surface">
              {updates.map((g) => {
                const offered = g.channels.find((c) => c.id === g.install?.channel)?.version;
                return (
                  <div key={g.id} className="flex items-center gap-3 px-4 py-3">
                    <GameIcon game={g} size={36} />
                    <div className="min-w-0 flex-1">
                      <div className="truncate text-[13px] font-medium text-fg">
                        <bdi>{g.name}</bdi>
                      </div>
                      <div className="text-[12px] tabular-nums text-fg-subtle">
                        <bdi>{g.install?.version}</bdi> → {offered ? <bdi>{offered}</bdi> : "—"}
                      </div>
                    </div>
                    <Button size="sm" onClick={() => void run((a) => a.update(g.id), "Couldn't start the update")}>
                      Update
                    </Button>
                  </div>
                );
              })}
            </div>
          </section>
        )}
        {active.length === 0 && updates.length === 0 && (
          <div className="flex flex-col items-center rounded-lg border border-dashed border-line-strong px-6 py-16 text-center">
            <Download className="size-7 text-fg-subtle" />
            <div className="mt-3 text-[15px] font-medium text-fg">Nothing downloading</div>
            <div className="mt-1 text-[13px] text-fg-muted">Everything is up to date.</div>
          </div>
        )}
      </div>
    </div>
  );
}

import { useEffect, useMemo, useState, type ReactNode } from "react";
import {
  AlertTriangle,
  AppWindow,
  Archive,
  Download,
  ExternalLink,
  FolderOpen,
  Info,
  Link2,
  Megaphone,
  MoreHorizontal,
  PanelsTopLeft,
  Pause,
  Play,
  RotateCw,
  ShieldCheck,
  Trash2,
  X,
} from "lucide-react";
import type { ChannelView, GameView, ReleaseNotes } from "../api/types";
import {
  actionWords,
  availabilityNote,
  compareVersions,
  formatBytes,
  formatDate,
  formatPercent,
  formatRelativeTime,
  formatSpeed,
  formatTimeLeft,
  isSoftware,
  percent,
  releasedChannels,
  statusPresentation,
  TONE_TEXT,
} from "../format";
import { pageStore, useGame, type PageState } from "../store";
import { Button, Dialog, IconButton, Menu, ProgressBar, Select, Tabs, Tooltip, cx } from "../components/ui";
import { Markdown } from "../components/Markdown";
import { linkIsOpenable } from "../markdown";
import { useNow } from "../clock";
import { ConflictDialog, InstallDialog, UninstallDialog } from "./Dialogs";

const WORKING = new Set(["installing", "updating", "verifying", "repairing", "queued"]);

const run: PageState["run"] = (call, title) => pageStore.getState().run(call, title);

function LaunchIcon({ game }: { game: GameView }) {
  return isSoftware(game) ? <AppWindow /> : <Play className="fill-current" />;
}

export function ProgressPanel({ game }: { game: GameView }) {
  const p = game.progress;
  if (!p) return null;
  const paused = game.status === "paused";
  const value = percent(p.bytesDone, p.bytesTotal);
  const phase = paused
    ? "Paused"
    : { checking: "Checking files", downloading: "Downloading", verifying: "Verifying", committing: "Finalizing" }[p.phase];
  const figure = (label: string, value: string) => (
    <div>
      <span className="text-fg-subtle">{label}</span> <span className="font-medium text-fg-muted">{value}</span>
    </div>
  );
  return (
    <div className="w-full max-w-[640px] space-y-2.5" data-testid="progress-panel">
      <div className="flex items-baseline justify-between text-[13px]">
        <div>
          <span className={cx("font-medium", paused ? "text-warning" : "text-fg")}>{phase}</span>{" "}
          <span className="tabular-nums text-fg-muted">{formatPercent(value)}%</span>
        </div>
        <div className="tabular-nums text-[12px] text-fg-subtle">
          {p.filesDone.toLocaleString()} / {p.filesTotal.toLocaleString()} files
        </div>
      </div>
      <ProgressBar label={`${game.name} progress`} value={value} tone={paused ? "warning" : "accent"} />
      <div className="flex gap-6 text-[12px] tabular-nums">
        {figure(p.phase === "downloading" ? "Speed" : "Rate", paused ? "—" : formatSpeed(p.speedBps))}
        {figure("Remaining", formatBytes(Math.max(0, p.bytesTotal - p.bytesDone)))}
        {figure("Time left", paused ? "—" : formatTimeLeft(p.etaSecs))}
      </div>
    </div>
  );
}

function ErrorPanel({ game }: { game: GameView }) {
  if (!game.error || game.conflicts) return null;
  return (
    <div role="alert" className="flex w-full max-w-[640px] items-start gap-3 rounded-lg border border-danger/30 bg-danger/10 p-3.5">
      <AlertTriangle className="mt-0.5 size-4 shrink-0 text-danger" />
      <div className="min-w-0 flex-1 text-[13px]">
        <div className="selectable font-medium text-fg">{game.error.message}</div>
        <div className="selectable mt-0.5 text-fg-muted">
          Error code: {game.error.code}. Your existing installation has not been changed.
        </div>
      </div>
      <Button variant="ghost" size="sm" onClick={() => void run((a) => a.openLogs())}>
        View logs
      </Button>
    </div>
  );
}

function AvailabilityNotice({ game }: { game: GameView }) {
  if (!game.install) return null;
  const software = isSoftware(game);
  let icon: ReactNode;
  let text: string;
  if (game.availability === "archived") {
    icon = <Archive className="size-4" />;
    text = `This ${software ? "app" : "game"} has been archived by its developer. Your installed copy stays ${software ? "usable" : "playable"}, but it won't receive updates.`;
  } else if (game.availability === "unavailable") {
    icon = <Info className="size-4" />;
    text = software
      ? "This app is no longer distributed. Your installed copy and its data are untouched and still work."
      : "This game is no longer distributed. Your installed copy and saves are untouched and remain playable.";
  } else {
    return null;
  }
  return (
    <div className="flex max-w-[640px] items-start gap-2.5 rounded-lg border border-line bg-surface/80 p-3 text-[12.5px] text-fg-muted backdrop-blur">
      <span className="mt-px shrink-0">{icon}</span>
      {text}
    </div>
  );
}

function ActionBar({ game, onInstall, onUninstall }: { game: GameView; onInstall: () => void; onUninstall: () => void }) {
  const { verb, noun } = actionWords(game);
  const released = releasedChannels(game.channels);
  const working = WORKING.has(game.status);
  const mayFetch = game.availability === "available" && !game.install?.updatesBlocked;
  const installed = game.install !== null;
  const shown = shownChannel(game);
  const launch = () =>
    void run((a) => a.launch(game.id), <>Couldn't launch <bdi>{game.name}</bdi></>);

  let main: ReactNode;
  switch (game.status) {
    case "not_installed":
      main =
        !installed && released.length === 0 ? (
          <Tooltip content={`No build has been published for this ${noun} yet.`}>
            <span tabIndex={0} className="inline-flex rounded-lg">
              <Button variant="primary" size="lg" disabled>
                <Download />
                Coming soon
              </Button>
            </span>
          </Tooltip>
        ) : (
          <Button variant="primary" size="lg" disabled={!mayFetch} onClick={onInstall}>
            <Download />
            Install
          </Button>
        );
      break;
    case "update_available":
      main = (
        <Button variant="primary" size="lg" disabled={!mayFetch} onClick={() => void run((a) => a.update(game.id), "Couldn't start the update")}>
          <RotateCw />
          Update
        </Button>
      );
      break;
    case "paused":
      main = (
        <Button variant="primary" size="lg" onClick={() => void run((a) => a.resume(game.id), "Couldn't resume")}>
          <Play />
          Resume
        </Button>
      );
      break;
    case "running":
      main = (
        <Button variant="secondary" size="lg" disabled className="!text-success !opacity-100">
          <span className="relative flex size-2">
            <span className="absolute inline-flex size-full animate-ping rounded-full bg-success opacity-60" />
            <span className="relative inline-flex size-2 rounded-full bg-success" />
          </span>
          Running
        </Button>
      );
      break;
    case "error":
      main = installed ? (
        <Button variant="primary" size="lg" onClick={() => void run((a) => a.verify(game.id), "Couldn't start repair")}>
          <ShieldCheck />
          Repair
        </Button>
      ) : (
        <Button variant="primary" size="lg" disabled={!mayFetch || released.length === 0} onClick={onInstall}>
          <RotateCw />
          Retry
        </Button>
      );
      break;
    case "queued":
    case "installing":
    case "updating":
    case "verifying":
    case "repairing":
      main = (
        <Button
          variant="secondary"
          size="lg"
          disabled={game.status === "verifying" || game.status === "repairing"}
          onClick={() => void run((a) => a.pause(game.id))}
        >
          <Pause />
          Pause
        </Button>
      );
      break;
    default:
      main = (
        <Button variant="primary" size="lg" className="min-w-[160px]" onClick={launch}>
          <LaunchIcon game={game} />
          {verb}
        </Button>
      );
  }

  return (
    <div className="flex flex-wrap items-center gap-3">
      {main}
      {installed && game.status === "update_available" && (
        <Button variant="secondary" size="lg" onClick={launch}>
          <LaunchIcon game={game} />
          {verb} <bdi>{game.install!.version}</bdi>
        </Button>
      )}
      {(working || game.status === "paused") && game.status !== "verifying" && (
        <IconButton label="Cancel download" tooltip="Cancel" size="icon" onClick={() => void run((a) => a.cancel(game.id))}>
          <X />
        </IconButton>
      )}
      {installed && (
        <Menu
          trigger={
            <Button aria-label="More options" variant="secondary" size="lg" className="!w-12 !px-0">
              <MoreHorizontal />
            </Button>
          }
          items={[
            { label: "Open install folder", icon: <FolderOpen />, onSelect: () => void run((a) => a.openInstallFolder(game.id)) },
            {
              label: "Create desktop shortcut",
              icon: <Link2 />,
              onSelect: async () => {
                const ok = await run((a) => a.createShortcut(game.id, "desktop"), "Couldn't create the shortcut");
                if (ok !== undefined) pageStore.getState().toast({ tone: "success", title: "Desktop shortcut created" });
              },
            },
            {
              label: "Add to Start menu",
              icon: <PanelsTopLeft />,
              onSelect: async () => {
                const ok = await run((a) => a.createShortcut(game.id, "start_menu"), "Couldn't create the shortcut");
                if (ok !== undefined) pageStore.getState().toast({ tone: "success", title: "Added to the Start menu" });
              },
            },
            {
              label: "Verify & repair files",
              icon: <ShieldCheck />,
              disabled: working || game.status === "running" || !mayFetch,
              onSelect: () => void run((a) => a.verify(game.id), "Couldn't start verification"),
            },
            {
              label: "Uninstall",
              icon: <Trash2 />,
              danger: true,
              separatorBefore: true,
              disabled: working || game.status === "running",
              onSelect: onUninstall,
            },
          ]}
        />
      )}
      {!installed && shown?.sizeBytes ? (
        <span className="text-[12px] text-fg-subtle">{formatBytes(shown.sizeBytes)} download</span>
      ) : null}
    </div>
  );
}

function shownChannel(game: GameView): ChannelView | undefined {
  const installed = game.install && game.channels.find((c) => c.id === game.install!.channel);
  return installed ?? releasedChannels(game.channels)[0];
}

function Hero({ game, onInstall, onUninstall }: { game: GameView; onInstall: () => void; onUninstall: () => void }) {
  const picture = game.artwork.background ?? game.artwork.banner ?? null;
  const status = statusPresentation(game);
  const note = availabilityNote(game);
  const installedChannel = game.install
    ? (game.channels.find((c) => c.id === game.install!.channel)?.displayName ?? game.install.channel)
    : null;
  return (
    <section className="relative flex min-h-[420px] items-end overflow-hidden">
      {picture ? (
        <img src={picture} alt="" className="absolute inset-0 size-full object-cover animate-fade-in" draggable={false} />
      ) : (
        <div className="absolute inset-0 bg-surface-2" />
      )}
      <div
        aria-hidden
        className="absolute inset-0"
        style={{ background: "linear-gradient(to top, #090b0d 0%, rgba(9,11,13,0.85) 28%, rgba(9,11,13,0.25) 65%, rgba(9,11,13,0.1) 100%)" }}
      />
      <div aria-hidden className="absolute inset-0" style={{ background: "linear-gradient(to right, rgba(9,11,13,0.7) 0%, transparent 60%)" }} />
      <div className="relative mx-auto w-full max-w-[1180px] space-y-4 px-10 pb-8 pt-16">
        {game.artwork.logo ? (
          <img src={game.artwork.logo} alt={game.name} className="max-h-24 max-w-[420px] object-contain object-left" />
        ) : (
          <h1 className="text-[44px] font-bold leading-tight tracking-tight text-fg drop-shadow">
            <bdi>{game.name}</bdi>
          </h1>
        )}
        {game.tagline && (
          <p className="max-w-[560px] text-[15px] text-fg-muted">
            <bdi>{game.tagline}</bdi>
          </p>
        )}
        <div className="flex items-center gap-2 text-[12px]" data-testid="status-line">
          <span className={cx("font-semibold uppercase tracking-wider", TONE_TEXT[status.tone])}>{status.label}</span>
          {game.install && (
            <>
              <span aria-hidden className="size-1 rounded-full bg-fg-subtle" />
              <span className="text-fg-muted">
                <bdi>{game.install.version}</bdi> · <bdi>{installedChannel}</bdi>
              </span>
            </>
          )}
          {note && game.status !== "installed" && (
            <>
              <span aria-hidden className="size-1 rounded-full bg-fg-subtle" />
              <span className="text-warning">{note}</span>
            </>
          )}
        </div>
        <ActionBar game={game} onInstall={onInstall} onUninstall={onUninstall} />
        <ProgressPanel game={game} />
        <ErrorPanel game={game} />
        <AvailabilityNotice game={game} />
      </div>
    </section>
  );
}

function PatchNotes({ game }: { game: GameView }) {
  const released = releasedChannels(game.channels);
  const { noun } = actionWords(game);
  // The user's pick holds while it is released; otherwise the notes follow the installed
  // channel, else the first released one, as the title's channels change under the open page.
  const [picked, setPicked] = useState("");
  const fallback =
    game.install && released.some((c) => c.id === game.install!.channel) ? game.install.channel : (released[0]?.id ?? "");
  const chosen = released.some((c) => c.id === picked) ? picked : fallback;
  const release = released.find((c) => c.id === chosen);
  const [notes, setNotes] = useState<ReleaseNotes | null | "loading">("loading");
  const allowed = useMemo(() => game.links.map((l) => l.url), [game.links]);

  // A new release on the chosen channel brings its own notes.
  useEffect(() => {
    if (!chosen) return;
    let wanted = true;
    setNotes("loading");
    void run((a) => a.releaseNotes(game.id, chosen), "Couldn't load patch notes").then((reply) => {
      if (wanted) setNotes(reply ?? null);
    });
    return () => {
      wanted = false;
    };
  }, [game.id, chosen, release?.version, release?.buildId]);

  if (released.length === 0) {
    return (
      <p className="text-[13px] text-fg-muted">
        {game.channels.length
          ? "Nothing has been released yet. Patch notes will appear here with the first build."
          : `Patch notes aren't available for this ${noun} right now.`}
      </p>
    );
  }
  return (
    <div className="max-w-[720px]">
      <div className="mb-5 flex items-start justify-between gap-4">
        {notes === "loading" ? (
          <div className="skeleton h-6 w-48" />
        ) : (
          <div>
            {notes && <div className="text-[18px] font-semibold text-fg">Version <bdi>{notes.version}</bdi></div>}
            {notes && <div className="mt-0.5 text-[12px] text-fg-subtle">Released {formatDate(notes.publishedAt)}</div>}
          </div>
        )}
        {released.length > 1 && (
          <Select
            label="Channel"
            value={chosen}
            onValueChange={setPicked}
            options={released.map((c) => ({ value: c.id, label: <bdi>{c.displayName}</bdi> }))}
          />
        )}
      </div>
      {notes === "loading" ? (
        <div className="space-y-3">
          {[90, 75, 82, 60].map((w) => (
            <div key={w} className="skeleton h-3.5" style={{ width: `${w}%` }} />
          ))}
        </div>
      ) : notes ? (
        <Markdown text={notes.markdown} allowedLinks={allowed} onLink={(url) => void run((a) => a.openLink(game.id, url))} />
      ) : (
        <p className="text-[13px] text-fg-muted">No patch notes were published with this release.</p>
      )}
    </div>
  );
}

function Versions({ game }: { game: GameView }) {
  const now = useNow();
  if (game.channels.length === 0 && !game.install) return <p className="text-[13px] text-fg-muted">No versions are available.</p>;
  const install = game.install;
  const orphan = install && !game.channels.some((c) => c.id === install.channel);
  const cell = "px-4 py-3 align-top";
  return (
    <div className="max-w-[720px] overflow-hidden rounded-lg border border-line">
      <table className="w-full text-[13px]">
        <thead className="bg-surface text-left text-[11px] uppercase tracking-wider text-fg-subtle">
          <tr>
            <th className={cx(cell, "font-medium")}>Channel</th>
            <th className={cx(cell, "font-medium")}>Version</th>
            <th className={cx(cell, "font-medium")}>Released</th>
            <th className={cx(cell, "text-right font-medium")}>Size</th>
          </tr>
        </thead>
        <tbody className="divide-y divide-line">
          {game.channels.map((c) => {
            const mine = install?.channel === c.id;
            return (
              <tr key={c.id}>
                <td className={cell}>
                  <div className="font-medium text-fg">
                    <bdi>{c.displayName}</bdi>
                  </div>
                  {c.description && (
                    <div className="mt-0.5 text-[12px] text-fg-subtle">
                      <bdi>{c.description}</bdi>
                    </div>
                  )}
                </td>
                <td className={cx(cell, "tabular-nums text-fg-muted")}>
                  <div>{c.version === null ? "—" : <bdi>{c.version}</bdi>}</div>
                  {mine &&
                    (install!.version === c.version ? (
                      <div className="text-[12px] text-accent">installed</div>
                    ) : (
                      <div className="text-[12px] text-fg-subtle">
                        installed <bdi>{install!.version}</bdi>
                      </div>
                    ))}
                </td>
                <td className={cx(cell, "text-fg-muted")}>{formatRelativeTime(c.publishedAt, now)}</td>
                <td className={cx(cell, "text-right tabular-nums text-fg-muted")}>{c.sizeBytes ? formatBytes(c.sizeBytes) : "—"}</td>
              </tr>
            );
          })}
          {orphan && (
            <tr>
              <td className={cx(cell, "font-medium text-fg")}>
                <bdi>{install!.channel}</bdi>
              </td>
              <td className={cx(cell, "tabular-nums text-fg-muted")}>
                <div>
                  <bdi>{install!.version}</bdi>
                </div>
                <div className="text-[12px] text-accent">installed</div>
              </td>
              <td colSpan={2} className={cx(cell, "text-right text-fg-subtle")}>
                No longer offered
              </td>
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}

function GameSettings({ game }: { game: GameView }) {
  const install = game.install!;
  const [target, setTarget] = useState<string | null>(null);
  const options = game.channels
    .filter((c) => c.version !== null || c.id === install.channel)
    .map((c) => ({ value: c.id, label: <bdi>{c.displayName}</bdi>, hint: c.version === null ? undefined : <bdi>{c.version}</bdi> }));
  const locked = ["queued", "installing", "updating", "verifying", "repairing", "running"].includes(game.status);
  const targetChannel = target ? game.channels.find((c) => c.id === target) : undefined;
  const older = targetChannel?.version != null && compareVersions(targetChannel.version, install.version) < 0;
  const auto = install.autoUpdate === null ? "default" : install.autoUpdate ? "always" : "never";
  const row = (label: string, hint: ReactNode, control: ReactNode, hintText?: string) => (
    <div className="flex min-h-[60px] items-center justify-between gap-6 px-4 py-3">
      <div className="min-w-0">
        <div className="text-[13px] font-medium text-fg">{label}</div>
        {hint && <div className="mt-0.5 truncate text-[12px] text-fg-subtle" title={typeof hint === "string" ? hint : hintText}>{hint}</div>}
      </div>
      <div className="shrink-0">{control}</div>
    </div>
  );
  return (
    <div className="max-w-[720px] divide-y divide-line rounded-lg border border-line bg-surface">
      {row(
        "Release channel",
        "Switching downloads only the files that differ.",
        <Select
          label="Release channel"
          value={install.channel}
          options={options}
          disabled={locked || options.length < 2}
          onValueChange={(v) => v !== install.channel && setTarget(v)}
        />,
      )}
      {row(
        "Automatic updates",
        "Override the launcher-wide setting for this game.",
        <Select
          label="Automatic updates"
          value={auto}
          options={[
            { value: "default", label: "Use launcher default" },
            { value: "always", label: "Always" },
            { value: "never", label: "Never" },
          ]}
          onValueChange={(v) =>
            void run((a) => a.setGameAutoUpdate(game.id, v === "default" ? null : v === "always"))
          }
        />,
      )}
      {row(
        "Install location",
        <bdi>{install.root}</bdi>,
        <Button size="sm" onClick={() => void run((a) => a.openInstallFolder(game.id))}>
          Open folder
        </Button>,
        install.root,
      )}
      {row("Size on disk", null, <span className="tabular-nums text-[13px] text-fg-muted">{formatBytes(install.sizeBytes)}</span>)}
      <Dialog
        open={target !== null}
        onOpenChange={(o) => !o && setTarget(null)}
        title={
          <>
            Switch to <bdi>{targetChannel?.displayName ?? target ?? ""}</bdi>?
          </>
        }
        description={
          older
            ? (
                <>
                  This installs version <bdi>{targetChannel!.version}</bdi>, which is older than your current version{" "}
                  <bdi>{install.version}</bdi>. Saves from newer versions may not be compatible.
                </>
              )
            : "RavnLauncher will download only the files that differ. Your current installation stays playable until the switch completes."
        }
        footer={
          <>
            <Button variant="ghost" onClick={() => setTarget(null)}>
              Cancel
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                const channel = target!;
                setTarget(null);
                void run((a) => a.setChannel(game.id, channel), "Couldn't switch channel");
              }}
            >
              Switch channel
            </Button>
          </>
        }
      />
    </div>
  );
}

function SideSection({ icon, title, children }: { icon: ReactNode; title: string; children: ReactNode }) {
  return (
    <section>
      <h2 className="mb-3 flex items-center gap-2 text-[11px] font-semibold uppercase tracking-[0.12em] text-fg-subtle [&_svg]:size-3.5">
        {icon}
        {title}
      </h2>
      {children}
    </section>
  );
}

function RightColumn({ game }: { game: GameView }) {
  const now = useNow();
  const allowed = useMemo(() => game.links.map((l) => l.url), [game.links]);
  const allowedSet = useMemo(() => new Set(allowed), [allowed]);
  const open = (url: string) => void run((a) => a.openLink(game.id, url));
  return (
    <aside className="w-full space-y-8 min-[1280px]:w-[300px] min-[1280px]:shrink-0">
      {game.announcements.length > 0 && (
        <SideSection icon={<Megaphone />} title="Announcements">
          <div className="space-y-3">
            {game.announcements.map((a) => (
              <article key={a.id} className="rounded-lg border border-line bg-surface p-4">
                <h3 className="text-[13px] font-semibold text-fg">
                  <bdi>{a.title}</bdi>
                </h3>
                <div className="mb-2 mt-0.5 text-[11.5px] text-fg-subtle">{formatRelativeTime(a.publishedAt, now)}</div>
                <Markdown text={a.body} allowedLinks={allowed} onLink={open} className="!text-[13px]" />
              </article>
            ))}
          </div>
        </SideSection>
      )}
      <SideSection icon={<Info />} title="About">
        <p className="selectable text-[13px] leading-relaxed text-fg-muted">
          <bdi>{game.description}</bdi>
        </p>
        {game.developer && (
          <div className="mt-3 text-[12.5px]">
            <span className="text-fg-subtle">Developer</span> <bdi className="text-fg">{game.developer}</bdi>
          </div>
        )}
      </SideSection>
      {game.links.length > 0 && (
        <SideSection icon={<ExternalLink />} title="Links">
          <div className="divide-y divide-line overflow-hidden rounded-lg border border-line bg-surface">
            {game.links.map((l, i) =>
              // A link the launcher would refuse to open is shown as its label, not as a control.
              linkIsOpenable(l.url, allowedSet) ? (
                <button
                  key={i}
                  type="button"
                  onClick={() => open(l.url)}
                  className="flex w-full items-center justify-between px-3.5 py-2.5 text-left text-[13px] text-fg hover:bg-surface-2"
                >
                  <bdi>{l.label}</bdi>
                  <ExternalLink className="size-3.5 text-fg-subtle" />
                </button>
              ) : (
                <div key={i} className="selectable px-3.5 py-2.5 text-[13px] text-fg-muted" title={l.url}>
                  <bdi>{l.label}</bdi>
                </div>
              ),
            )}
          </div>
        </SideSection>
      )}
    </aside>
  );
}

export function GamePage({ gameId }: { gameId: string }) {
  const game = useGame(gameId);
  const [installOpen, setInstallOpen] = useState(false);
  const [uninstallOpen, setUninstallOpen] = useState(false);
  const [tab, setTab] = useState("notes");
  if (!game) return <div className="h-full" />;
  const tabs = [
    { value: "notes", label: "Patch notes", content: <PatchNotes game={game} /> },
    { value: "versions", label: "Versions", content: <Versions game={game} /> },
  ];
  if (game.install) {
    tabs.push({
      value: "settings",
      label: isSoftware(game) ? "App settings" : "Game settings",
      content: <GameSettings game={game} />,
    });
  }
  return (
    <div className="h-full overflow-y-auto" data-testid="game-page">
      <Hero game={game} onInstall={() => setInstallOpen(true)} onUninstall={() => setUninstallOpen(true)} />
      <div className="mx-auto flex max-w-[1180px] flex-col gap-10 px-10 pb-16 pt-4 min-[1280px]:flex-row">
        <div className="min-w-0 flex-1">
          <Tabs value={tabs.some((t) => t.value === tab) ? tab : "notes"} onValueChange={setTab} tabs={tabs} />
        </div>
        <RightColumn game={game} />
      </div>
      <InstallDialog game={game} open={installOpen} onOpenChange={setInstallOpen} />
      {game.install && <UninstallDialog game={game} open={uninstallOpen} onOpenChange={setUninstallOpen} />}
      <ConflictDialog game={game} />
    </div>
  );
}

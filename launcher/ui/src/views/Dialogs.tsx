import { useEffect, useRef, useState } from "react";
import { AlertTriangle, FolderOpen, HardDrive } from "lucide-react";
import type { GameView, InstallPlan, ShortcutLocation } from "../api/types";
import { actionWords, formatBytes, isSoftware, releasedChannels } from "../format";
import { pageStore, usePage } from "../store";
import { platformWords } from "../platform";
import { Button, Dialog, Select, Switch, cx } from "../components/ui";

export function InstallDialog({ game, open, onOpenChange }: { game: GameView; open: boolean; onOpenChange: (o: boolean) => void }) {
  const run = usePage((s) => s.run);
  const released = releasedChannels(game.channels);
  const software = isSoftware(game);
  // The user's pick holds while it is released; otherwise the dialog follows the title's first
  // released channel, which a catalog change can bring or take away while the page is open.
  const [picked, setPicked] = useState("");
  const channel = released.some((c) => c.id === picked) ? picked : (released[0]?.id ?? "");
  const [folder, setFolder] = useState<string | null>(null);
  // The last plan received, with the inputs it answers; and the inputs whose latest plan
  // request was refused (an earlier plan for the same inputs no longer counts then).
  const [planned, setPlanned] = useState<{ key: string; plan: InstallPlan } | null>(null);
  const [refused, setRefused] = useState<string | null>(null);
  const [desktop, setDesktop] = useState(!software);
  const [startMenu, setStartMenu] = useState(software);
  const [starting, setStarting] = useState(false);
  const request = useRef(0);
  const inputs = JSON.stringify([channel, folder]);

  useEffect(() => {
    if (!open || !channel) return;
    const id = ++request.current;
    void run((a) => a.planInstall(game.id, channel, folder), "Couldn't prepare the installation").then((reply) => {
      if (id !== request.current) return;
      if (reply) {
        setPlanned({ key: inputs, plan: reply });
        setRefused(null);
      } else {
        setRefused(inputs);
      }
    });
    return () => {
      // Closing the dialog or changing its inputs makes an answer still on its way stale.
      request.current++;
    };
  }, [open, channel, folder, inputs, game.id, run]);

  // Until an answer for the current inputs comes, the previous plan stays on screen, but only
  // a plan for exactly what the user chose can be installed. A refused folder is shown as the
  // user picked it, with no figures, so the dialog never suggests it installs elsewhere.
  const isRefused = refused === inputs;
  const plan = isRefused ? null : (planned?.plan ?? null);
  const current = !isRefused && planned !== null && planned.key === inputs;
  const enough = !plan || plan.availableBytes >= plan.requiredBytes;

  const browse = async () => {
    const chosen = await run((a) => a.chooseFolder(plan?.root ?? folder));
    if (chosen) setFolder(chosen);
  };

  const install = async () => {
    if (!plan || !current) return;
    setStarting(true);
    const shortcuts: ShortcutLocation[] = [];
    if (desktop) shortcuts.push("desktop");
    if (startMenu) shortcuts.push("start_menu");
    await run((a) => a.install(game.id, channel, plan.root, shortcuts), "Couldn't start the installation");
    setStarting(false);
    onOpenChange(false);
  };

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title={
        <>
          Install <bdi>{game.name}</bdi>
        </>
      }
      description="Choose a release channel and where to install it."
      footer={
        <>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="primary" disabled={!current || !enough || starting} onClick={install}>
            Install
          </Button>
        </>
      }
    >
      <div className="space-y-5">
        {released.length > 1 && (
          <div>
            <div className="mb-1.5 text-[12px] font-medium text-fg-muted">Release channel</div>
            <Select
              label="Release channel"
              className="w-full"
              value={channel}
              onValueChange={setPicked}
              options={released.map((c) => ({
                value: c.id,
                label: (
                  <>
                    <bdi>{c.displayName}</bdi> · <bdi>{c.version}</bdi>
                  </>
                ),
                hint: c.description ? <bdi>{c.description}</bdi> : undefined,
              }))}
            />
          </div>
        )}
        <div>
          <div className="mb-1.5 text-[12px] font-medium text-fg-muted">Install location</div>
          <div className="flex gap-2">
            <div
              className="selectable flex h-9 min-w-0 flex-1 items-center truncate rounded-md border border-line bg-surface-2 px-3 font-mono text-[12px] text-fg"
              title={plan?.root ?? (isRefused ? (folder ?? undefined) : undefined)}
            >
              <bdi className="truncate">{plan?.root ?? (isRefused ? folder : null) ?? "…"}</bdi>
            </div>
            <Button onClick={browse}>
              <FolderOpen />
              Browse
            </Button>
          </div>
        </div>
        <div className="flex items-center gap-3 rounded-md bg-surface-2 px-3 py-2.5 text-[12.5px]">
          <HardDrive className="size-4 text-fg-subtle" />
          <span className="text-fg-subtle">Required</span>
          <span className="font-medium text-fg">{plan ? formatBytes(plan.requiredBytes) : "…"}</span>
          <span className="ml-auto text-fg-subtle">Available</span>
          <span data-testid="available-bytes" className={cx("font-medium", enough ? "text-fg" : "text-danger")}>
            {plan ? formatBytes(plan.availableBytes) : "…"}
          </span>
        </div>
        {!enough && (
          <div className="flex items-center gap-2 text-[12.5px] text-danger">
            <AlertTriangle className="size-4" />
            Not enough free space on this drive.
          </div>
        )}
        <div className="space-y-3">
          <label className="flex items-center justify-between text-[13px] text-fg">
            Create desktop shortcut
            <Switch label="Create desktop shortcut" checked={desktop} onCheckedChange={setDesktop} />
          </label>
          <label className="flex items-center justify-between text-[13px] text-fg">
            Add to Start menu
            <Switch label="Add to Start menu" checked={startMenu} onCheckedChange={setStartMenu} />
          </label>
        </div>
      </div>
    </Dialog>
  );
}

/**
 * Open exactly while the title has a conflict list. Only the user's own dismissal sends
 * "cancel", and nothing more is sent once a choice is on its way: an Escape after "Move aside
 * & continue" must not cancel the install the user just continued.
 */
export function ConflictDialog({ game }: { game: GameView }) {
  const run = usePage((s) => s.run);
  const open = game.conflicts !== null;
  const [sent, setSent] = useState(false);

  useEffect(() => {
    if (!open) setSent(false);
  }, [open]);

  const choose = async (action: "cancel" | "move_aside") => {
    if (sent) return;
    setSent(true);
    const reply = await run((a) => a.resolveConflicts(game.id, action));
    // A refused choice leaves the decision open, so the user can make it again.
    if (reply === undefined) setSent(false);
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!next) void choose("cancel");
      }}
      title="Existing files found"
      description="These files in the install folder aren't managed by RavnLauncher and would be replaced. Nothing has been changed. You can move them to a backup folder inside the install directory and continue."
      footer={
        <>
          <Button variant="ghost" disabled={sent} onClick={() => void choose("cancel")}>
            Cancel install
          </Button>
          <Button variant="primary" disabled={sent} onClick={() => void choose("move_aside")}>
            Move aside &amp; continue
          </Button>
        </>
      }
    >
      <ul className="selectable max-h-48 overflow-y-auto rounded-md bg-surface-2 p-3 font-mono text-[12px] text-fg">
        {(game.conflicts?.paths ?? []).map((p, i) => (
          <li key={i} className="truncate leading-relaxed" title={p}>
            <bdi>{p}</bdi>
          </li>
        ))}
      </ul>
      <p className="mt-3 text-[12.5px] text-fg-muted">
        They will be moved to <span className="font-mono text-fg">{platformWords().displacedFolder}</span> — never deleted.
      </p>
    </Dialog>
  );
}

export function UninstallDialog({ game, open, onOpenChange }: { game: GameView; open: boolean; onOpenChange: (o: boolean) => void }) {
  const run = usePage((s) => s.run);
  const [pending, setPending] = useState(false);
  const { noun } = actionWords(game);

  const uninstall = async () => {
    setPending(true);
    const reply = await run((a) => a.uninstall(game.id), "Couldn't uninstall");
    setPending(false);
    onOpenChange(false);
    if (reply) {
      const n = reply.keptPaths.length;
      pageStore.getState().toast({
        tone: "success",
        title: (
          <>
            <bdi>{game.name}</bdi> uninstalled
          </>
        ),
        body: n > 0 ? `Kept ${n} item(s) that weren't installed by RavnLauncher (saves, settings, mods).` : undefined,
      });
    }
  };

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title={
        <>
          Uninstall <bdi>{game.name}</bdi>?
        </>
      }
      description="Files installed by RavnLauncher will be removed, along with the shortcuts it created. Saves, settings, screenshots, mods and any other files you added are kept."
      footer={
        <>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="danger" disabled={pending} onClick={uninstall}>
            Uninstall
          </Button>
        </>
      }
    >
      {game.availability !== "available" ? (
        <div className="flex items-start gap-2.5 rounded-md border border-warning/30 bg-warning/10 p-3 text-[12.5px] text-warning">
          <AlertTriangle className="mt-px size-4 shrink-0" />
          This {noun} is no longer distributed. You won't be able to reinstall it.
        </div>
      ) : null}
    </Dialog>
  );
}

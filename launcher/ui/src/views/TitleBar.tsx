import { useState } from "react";
import { Copy, Minus, RefreshCw, Square, X } from "lucide-react";
import { DRAG_REGION_ATTRIBUTE } from "../api/drag";
import { formatRelativeTime } from "../format";
import { useNow } from "../clock";
import { usePage } from "../store";
import { Button, Tooltip, cx } from "../components/ui";
import { ProductMark } from "./common";

const drag = { [DRAG_REGION_ATTRIBUTE]: "" };

/** Drawn only while the tooltip shows, so its clock runs only then. */
function RefreshedAt({ at }: { at: string | null }) {
  const now = useNow();
  return <>Library refreshed {formatRelativeTime(at, now)}</>;
}

export function TitleBar() {
  const api = usePage((s) => s.api);
  const run = usePage((s) => s.run);
  const hasSnapshot = usePage((s) => s.snapshot !== null);
  const refreshing = usePage((s) => s.snapshot?.refreshing ?? false);
  const refreshedAt = usePage((s) => s.snapshot?.catalogRefreshedAt ?? null);
  const [calling, setCalling] = useState(false);
  const [maximized, setMaximized] = useState(false);

  const refresh = async () => {
    setCalling(true);
    await run((a) => a.refreshCatalog(), "Couldn't refresh the library");
    setCalling(false);
  };
  const toggleMaximize = async () => {
    if (!api) return;
    await api.windowToggleMaximize().catch(() => null);
    setMaximized((m) => !m);
  };

  const windowButton = "no-drag flex h-10 w-11 items-center justify-center text-fg-muted transition-colors [&_svg]:size-4";
  return (
    <header {...drag} className="drag-region flex h-10 shrink-0 items-center border-b border-line bg-surface">
      <div {...drag} className="drag-region flex h-full flex-1 items-center gap-2.5 pl-3.5">
        <span {...drag} className="drag-region flex">
          <ProductMark />
        </span>
        <span {...drag} className="drag-region text-[13px] font-semibold tracking-tight text-fg">
          RavnLauncher
        </span>
      </div>
      {hasSnapshot && (
        <Tooltip content={<RefreshedAt at={refreshedAt} />}>
          <Button aria-label="Refresh library" variant="ghost" size="icon-sm" className="mr-2" onClick={refresh}>
            <RefreshCw className={cx((calling || refreshing) && "animate-spin")} />
          </Button>
        </Tooltip>
      )}
      <button type="button" aria-label="Minimize" className={cx(windowButton, "hover:bg-surface-3")} onClick={() => void api?.windowMinimize().catch(() => null)}>
        <Minus />
      </button>
      <button type="button" aria-label={maximized ? "Restore" : "Maximize"} className={cx(windowButton, "hover:bg-surface-3")} onClick={toggleMaximize}>
        {maximized ? <Copy className="!size-3.5 -scale-x-100" /> : <Square className="!size-3.5" />}
      </button>
      <button type="button" aria-label="Close" className={cx(windowButton, "hover:bg-[#c42b1c] hover:text-white")} onClick={() => void api?.windowClose().catch(() => null)}>
        <X />
      </button>
    </header>
  );
}

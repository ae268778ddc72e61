import { memo } from "react";
import type { GameView } from "../api/types";
import { cx } from "../components/ui";

/** The title's icon, or its initial on a plain square when it has none. */
export const GameIcon = memo(function GameIcon({ game, size }: { game: Pick<GameView, "name" | "artwork">; size: number }) {
  const style = { width: size, height: size };
  const radius = size >= 40 ? "rounded-lg" : "rounded-md";
  if (game.artwork?.icon) {
    return <img src={game.artwork.icon} alt="" style={style} className={cx("shrink-0 object-cover", radius)} draggable={false} />;
  }
  return (
    <span
      aria-hidden
      style={{ ...style, fontSize: Math.round(size * 0.42) }}
      className={cx("inline-flex shrink-0 items-center justify-center bg-surface-3 font-semibold text-fg-muted", radius)}
    >
      {game.name.trim().charAt(0).toUpperCase()}
    </span>
  );
});

/** The product mark, drawn inline so it needs no file of its own. */
export function ProductMark({ size = 20 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 1024 1024" aria-hidden data-ravn-drag-region="deep">
      <rect width="1024" height="1024" rx="224" fill="#14181c" />
      <path
        d="M300 700 V300 H560 C660 300 720 360 720 440 C720 515 668 565 590 578 L720 700 H612 L494 585 H392 V700 Z M392 385 V505 H552 C600 505 628 480 628 445 C628 410 600 385 552 385 Z"
        fill="#e7ecf0"
      />
      <path d="M232 820 H792" stroke="#2ee6d6" strokeWidth="56" strokeLinecap="round" />
    </svg>
  );
}

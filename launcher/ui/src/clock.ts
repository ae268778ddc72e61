// The time that relative texts ("just now", "5 min ago") are computed from. One timer serves
// every shown text and runs only while one is shown, so such texts age while they are on
// screen instead of keeping the moment they were drawn.
import { useSyncExternalStore } from "react";

/** Finer than the coarsest step a relative text shows (45 s from "just now" to minutes). */
export const CLOCK_TICK_MS = 15_000;

let now = Date.now();
const listeners = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | null = null;

function subscribe(listener: () => void): () => void {
  if (timer === null) {
    now = Date.now();
    timer = setInterval(() => {
      now = Date.now();
      for (const l of listeners) l();
    }, CLOCK_TICK_MS);
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

/** The current time in ms, renewed every tick while the calling view is shown. */
export function useNow(): number {
  return useSyncExternalStore(subscribe, () => now);
}

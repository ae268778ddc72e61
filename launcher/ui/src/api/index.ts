// Binds the page API once: the command bridge inside the launcher's window, the mock backend
// anywhere else. Each backend is its own chunk, so the window never loads the mock.
import type { PageApi } from "./types";

let bound: Promise<PageApi> | null = null;

export function bindApi(): Promise<PageApi> {
  if (!bound) {
    bound =
      typeof window !== "undefined" && window.__RAVN_IPC__
        ? import("./api-bridge").then((m) => m.createBridgeApi(window.__RAVN_IPC__!))
        : import("./api-mock").then((m) => m.createMockApi());
    // A failed load is not kept, so "Try again" after a reload binds afresh.
    bound.catch(() => {
      bound = null;
    });
  }
  return bound;
}

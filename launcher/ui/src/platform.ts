// The words that name the system the launcher runs on. The window shell tells the page its
// platform on the bridge object; without one (the mock backend in a browser) the page speaks
// of the product's own target, Windows.
export type Platform = "windows" | "linux";

export interface PlatformWords {
  /** The settings row that starts the launcher when the user signs in. */
  startAtLogin: string;
  /** The folder inside an install folder where files in the way are moved. */
  displacedFolder: string;
}

const WORDS: Record<Platform, PlatformWords> = {
  windows: { startAtLogin: "Start with Windows", displacedFolder: ".ravn\\displaced\\" },
  linux: { startAtLogin: "Start at login", displacedFolder: ".ravn/displaced/" },
};

export function shellPlatform(): Platform {
  return typeof window !== "undefined" && window.__RAVN_IPC__?.platform === "linux" ? "linux" : "windows";
}

export function platformWords(platform: Platform = shellPlatform()): PlatformWords {
  return WORDS[platform];
}

// The launcher's own texts that name a Windows notion, with their words on Linux.
const LINUX_TEXTS: [string, string][] = [["a drive root cannot be an install folder", "the root folder cannot be an install folder"]];

/** A launcher text as the user's system words it (unchanged on Windows). */
export function platformText(text: string, platform: Platform = shellPlatform()): string {
  if (platform !== "linux") return text;
  return LINUX_TEXTS.reduce((out, [windows, linux]) => out.replaceAll(windows, linux), text);
}

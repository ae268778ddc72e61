// The records the launcher sends to the page and the page API object both backends build.
// Keys and value forms are the launcher's wire forms: camelCase keys, null for a missing value.

export type GameStatus =
  | "not_installed"
  | "queued"
  | "installing"
  | "installed"
  | "update_available"
  | "updating"
  | "paused"
  | "verifying"
  | "repairing"
  | "running"
  | "error";

export type Availability = "available" | "archived" | "unavailable";
export type Category = "game" | "software";
export type OperationPhase = "checking" | "downloading" | "verifying" | "committing";

export interface ChannelView {
  id: string;
  displayName: string;
  description: string;
  version: string | null;
  buildId: string | null;
  publishedAt: string | null;
  sizeBytes: number | null;
}

export interface InstallInfo {
  root: string;
  channel: string;
  version: string;
  buildId: string;
  sizeBytes: number;
  autoUpdate: boolean | null;
  updatesBlocked: boolean;
}

export interface OperationProgress {
  phase: OperationPhase;
  bytesDone: number;
  bytesTotal: number;
  filesDone: number;
  filesTotal: number;
  speedBps: number;
  etaSecs: number | null;
}

export interface OperationError {
  code: string;
  message: string;
  retryable?: boolean;
}

export interface Link {
  label: string;
  url: string;
}

export interface Announcement {
  id: string;
  title: string;
  body: string;
  publishedAt: string;
}

export interface Artwork {
  icon?: string | null;
  banner?: string | null;
  background?: string | null;
  logo?: string | null;
}

export interface GameView {
  id: string;
  category?: Category;
  name: string;
  tagline: string;
  description: string;
  developer: string;
  artwork: Artwork;
  links: Link[];
  announcements: Announcement[];
  availability: Availability;
  channels: ChannelView[];
  install: InstallInfo | null;
  status: GameStatus;
  progress: OperationProgress | null;
  error: OperationError | null;
  conflicts: { paths: string[] } | null;
}

export interface Settings {
  libraryDir: string;
  autoUpdateGames: boolean;
  autoUpdateLauncher: boolean;
  downloadConcurrency: number;
  bandwidthLimitKbps: number;
  launchOnStartup: boolean;
  closeToTray: boolean;
  notifications: boolean;
}

export type SettingsPatch = Partial<Settings>;

export interface Snapshot {
  appVersion: string;
  online: boolean;
  catalogRefreshedAt: string | null;
  refreshing: boolean;
  games: GameView[];
  settings: Settings;
  queue: string[];
}

export type LauncherUpdateStage = "available" | "downloading" | "ready" | "installing";

export interface LauncherUpdate {
  version: string;
  notes: string;
  stage: LauncherUpdateStage;
  progress: number | null;
  error: string | null;
}

export interface InstallPlan {
  root: string;
  requiredBytes: number;
  availableBytes: number;
  existingInstall: boolean;
}

export interface ReleaseNotes {
  version: string;
  publishedAt: string | null;
  markdown: string;
}

export interface CacheInfo {
  bytes: number;
  path: string;
}

export type ShortcutLocation = "desktop" | "start_menu";
export type ConflictAction = "cancel" | "move_aside";

/** The command error record a rejected command carries. */
export interface CommandErrorRecord {
  code: string;
  message: string;
}

export type Unsubscribe = () => void;

/** One object, built by either backend; each method is one launcher command or window control. */
export interface PageApi {
  snapshot(): Promise<Snapshot>;
  refreshCatalog(): Promise<null>;
  planInstall(gameId: string, channel: string, root: string | null): Promise<InstallPlan>;
  install(gameId: string, channel: string, root: string, shortcuts: ShortcutLocation[]): Promise<null>;
  update(gameId: string): Promise<null>;
  pause(gameId: string): Promise<null>;
  resume(gameId: string): Promise<null>;
  cancel(gameId: string): Promise<null>;
  resolveConflicts(gameId: string, action: ConflictAction): Promise<null>;
  verify(gameId: string): Promise<null>;
  uninstall(gameId: string): Promise<{ keptPaths: string[] }>;
  launch(gameId: string): Promise<null>;
  setChannel(gameId: string, channel: string): Promise<null>;
  setGameAutoUpdate(gameId: string, value: boolean | null): Promise<null>;
  openInstallFolder(gameId: string): Promise<null>;
  createShortcut(gameId: string, location: ShortcutLocation): Promise<null>;
  releaseNotes(gameId: string, channel: string): Promise<ReleaseNotes | null>;
  openLink(gameId: string, url: string): Promise<null>;
  updateSettings(patch: SettingsPatch): Promise<Settings>;
  chooseFolder(initial: string | null): Promise<string | null>;
  cacheInfo(): Promise<CacheInfo>;
  clearCache(): Promise<null>;
  openLogs(): Promise<null>;
  launcherUpdate(): Promise<LauncherUpdate | null>;
  checkLauncherUpdate(): Promise<LauncherUpdate | null>;
  installLauncherUpdate(): Promise<null>;
  windowMinimize(): Promise<null>;
  windowToggleMaximize(): Promise<null>;
  windowClose(): Promise<null>;
  onGame(handler: (game: GameView) => void): Unsubscribe;
  onSnapshot(handler: (snapshot: Snapshot) => void): Unsubscribe;
  onLauncherUpdate(handler: (update: LauncherUpdate | null) => void): Unsubscribe;
}

export type Page =
  | { kind: "game"; gameId: string }
  | { kind: "downloads" }
  | { kind: "settings" }
  | { kind: "empty" };

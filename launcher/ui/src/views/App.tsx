import { useEffect } from "react";
import { AlertTriangle, CheckCircle2, Info, Library, WifiOff, X } from "lucide-react";
import { formatRelativeTime } from "../format";
import { useNow } from "../clock";
import { pageStore, usePage, type Toast } from "../store";
import { Button, TooltipProvider, cx } from "../components/ui";
import { TitleBar } from "./TitleBar";
import { Sidebar } from "./Sidebar";
import { GamePage } from "./GamePage";
import { DownloadsPage } from "./DownloadsPage";
import { SettingsPage } from "./SettingsPage";

function LoadingLayout() {
  return (
    <div className="flex min-h-0 flex-1" aria-busy="true" data-testid="loading">
      <div className="w-[248px] shrink-0 space-y-4 border-r border-line bg-surface p-3">
        <div className="skeleton h-8" />
        {[0, 1, 2].map((i) => (
          <div key={i} className="flex items-center gap-2.5">
            <div className="skeleton size-8 shrink-0" />
            <div className="skeleton h-3 flex-1" />
          </div>
        ))}
      </div>
      <div className="flex-1 space-y-6">
        <div className="skeleton h-[420px] !rounded-none" />
        <div className="space-y-3 px-10">
          <div className="skeleton h-4 w-1/3" />
          <div className="skeleton h-4 w-2/3" />
        </div>
      </div>
    </div>
  );
}

function FailedScreen({ text }: { text: string }) {
  return (
    <div className="flex flex-1 items-center justify-center p-8">
      <div className="w-full max-w-[460px] text-center animate-rise-in">
        <AlertTriangle className="mx-auto size-9 text-danger" />
        <h1 className="mt-4 text-[18px] font-semibold text-fg">RavnLauncher couldn't start</h1>
        <p className="selectable mt-2 text-[13px] text-fg-muted">{text}</p>
        <Button className="mt-6" onClick={() => window.location.reload()}>
          Try again
        </Button>
      </div>
    </div>
  );
}

function OfflineBanner() {
  const offline = usePage((s) => s.snapshot !== null && !s.snapshot.online);
  const refreshedAt = usePage((s) => s.snapshot?.catalogRefreshedAt ?? null);
  return offline ? <OfflineStrip refreshedAt={refreshedAt} /> : null;
}

function OfflineStrip({ refreshedAt }: { refreshedAt: string | null }) {
  const now = useNow();
  return (
    <div role="status" className="flex shrink-0 items-center gap-2 border-b border-warning/20 bg-warning/8 px-5 py-2 text-[12px] text-warning">
      <WifiOff className="size-3.5" />
      You're offline. Everything installed still works. Library last updated {formatRelativeTime(refreshedAt, now)}.
    </div>
  );
}

function EmptyLibrary() {
  return (
    <div className="flex h-full items-center justify-center p-8">
      <div className="max-w-[420px] text-center animate-rise-in">
        <div className="mx-auto flex size-14 items-center justify-center rounded-xl border border-line bg-surface-2">
          <Library className="size-6 text-accent" />
        </div>
        <h1 className="mt-5 text-[20px] font-semibold text-fg">Your library is empty</h1>
        <p className="mt-2 text-[13px] leading-relaxed text-fg-muted">
          Nothing has been published to you yet. New games and apps show up here as soon as the library is refreshed.
        </p>
      </div>
    </div>
  );
}

function PageContent() {
  const page = usePage((s) => s.page);
  const key = page.kind === "game" ? `game:${page.gameId}` : page.kind;
  let content;
  if (page.kind === "game") content = <GamePage gameId={page.gameId} />;
  else if (page.kind === "downloads") content = <DownloadsPage />;
  else if (page.kind === "settings") content = <SettingsPage />;
  else content = <EmptyLibrary />;
  return (
    <div key={key} className="min-h-0 flex-1 animate-fade-in">
      {content}
    </div>
  );
}

const TOAST_ICON = {
  success: <CheckCircle2 className="size-4 text-success" />,
  error: <AlertTriangle className="size-4 text-danger" />,
  other: <Info className="size-4 text-info" />,
};

function ToastItem({ toast }: { toast: Toast }) {
  const icon = toast.tone === "success" ? TOAST_ICON.success : toast.tone === "error" ? TOAST_ICON.error : TOAST_ICON.other;
  return (
    <div
      data-testid="toast"
      data-tone={toast.tone}
      className="flex items-start gap-3 rounded-lg border border-line bg-surface-2 p-3.5 shadow-2xl animate-rise-in"
    >
      <span className="mt-px shrink-0">{icon}</span>
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-medium text-fg">{toast.title}</div>
        {toast.body && <div className="selectable mt-0.5 text-[12.5px] text-fg-muted">{toast.body}</div>}
      </div>
      <button
        type="button"
        aria-label="Dismiss"
        className="rounded-sm p-0.5 text-fg-subtle hover:text-fg"
        onClick={() => pageStore.getState().dismissToast(toast.id)}
      >
        <X className="size-3.5" />
      </button>
    </div>
  );
}

function Toasts() {
  const toasts = usePage((s) => s.toasts);
  return (
    <div aria-live="polite" className="pointer-events-none fixed bottom-5 right-5 z-[60] flex w-[360px] flex-col gap-2 [&>*]:pointer-events-auto">
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} />
      ))}
    </div>
  );
}

// The start runs once per page load, also where a development build mounts views twice.
let started = false;

export function App() {
  const loading = usePage((s) => s.loading);
  const loadError = usePage((s) => s.loadError);
  useEffect(() => {
    if (started) return;
    started = true;
    void pageStore.getState().init();
  }, []);
  return (
    <TooltipProvider>
      <div className={cx("flex h-full flex-col bg-bg")}>
        <TitleBar />
        {loading ? (
          <LoadingLayout />
        ) : loadError !== null ? (
          <FailedScreen text={loadError} />
        ) : (
          <div className="flex min-h-0 flex-1">
            <Sidebar />
            <main className="flex min-w-0 flex-1 flex-col">
              <OfflineBanner />
              <PageContent />
            </main>
          </div>
        )}
      </div>
      <Toasts />
    </TooltipProvider>
  );
}

import { useEffect, useState } from "react";
import type { CacheInfo, Settings, SettingsPatch } from "../api/types";
import { engineConcurrency, formatBytes } from "../format";
import { platformWords } from "../platform";
import { failureText, pageStore, usePage } from "../store";
import { Button, PageHeader, Select, SettingsRow, SettingsSection, Switch } from "../components/ui";

const CONCURRENCY = [1, 2, 4, 6, 8, 12, 16];
const BANDWIDTH = [0, 1024, 2560, 5120, 10240, 25600, 51200];

/** "Unlimited" for 0, else the limit in MB/s with the decimals it needs. */
export function bandwidthLabel(kibPerSecond: number): string {
  return kibPerSecond === 0 ? "Unlimited" : `${kibPerSecond / 1024} MB/s`;
}

/** Shows a change at once, then the launcher's saved record; a refusal puts the old value back. */
export async function saveSettings(patch: SettingsPatch): Promise<void> {
  const store = pageStore.getState();
  const before = store.snapshot?.settings;
  if (!before) return;
  store.setSettings({ ...before, ...patch });
  const saved = await store.run((a) => a.updateSettings(patch), "Couldn't save settings");
  pageStore.getState().setSettings((saved as Settings | undefined) ?? before);
}

export function SettingsPage() {
  const settings = usePage((s) => s.snapshot?.settings);
  const appVersion = usePage((s) => s.snapshot?.appVersion ?? "");
  const update = usePage((s) => s.launcherUpdate);
  const [cache, setCache] = useState<CacheInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const { run, toast } = pageStore.getState();
  const words = platformWords();

  useEffect(() => {
    let wanted = true;
    void run((a) => a.cacheInfo()).then((info) => {
      if (wanted && info) setCache(info);
    });
    return () => {
      wanted = false;
    };
  }, [run]);

  if (!settings) return null;

  const clearCache = async () => {
    const cleared = await run((a) => a.clearCache(), "Couldn't clear the cache");
    void run((a) => a.cacheInfo()).then((info) => info && setCache(info));
    if (cleared !== undefined) toast({ tone: "success", title: "Cache cleared" });
  };

  const checkNow = async () => {
    const api = pageStore.getState().api;
    if (!api) return;
    setChecking(true);
    try {
      const found = await api.checkLauncherUpdate();
      if (found === null) toast({ tone: "success", title: "RavnLauncher is up to date" });
    } catch (e) {
      toast({ tone: "error", title: "Couldn't check for updates", body: failureText(e) });
    } finally {
      setChecking(false);
    }
  };

  const chooseLibrary = async () => {
    const chosen = await run((a) => a.chooseFolder(settings.libraryDir));
    if (chosen) void saveSettings({ libraryDir: chosen });
  };

  const updateHint = update ? (
    <>
      Version <bdi>{update.version}</bdi> is {update.stage === "ready" ? "ready to install" : update.stage}.
    </>
  ) : (
    `You have version ${appVersion}.`
  );

  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto max-w-[820px] px-10 py-10">
        <PageHeader title="Settings" />
        <SettingsSection title="Library">
          <SettingsRow label="Default install folder" hint={<bdi>{settings.libraryDir}</bdi>} hintText={settings.libraryDir}>
            <Button size="sm" onClick={chooseLibrary}>
              Change
            </Button>
          </SettingsRow>
          <SettingsRow label="Update automatically" hint="Applies to games and apps. Can be overridden for each one.">
            <Switch
              label="Update automatically"
              checked={settings.autoUpdateGames}
              onCheckedChange={(v) => void saveSettings({ autoUpdateGames: v })}
            />
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title="Downloads">
          <SettingsRow label="Parallel file downloads">
            <Select
              label="Parallel file downloads"
              value={String(engineConcurrency(settings.downloadConcurrency))}
              options={CONCURRENCY.map((n) => ({ value: String(n), label: String(n) }))}
              onValueChange={(v) => void saveSettings({ downloadConcurrency: Number(v) })}
            />
          </SettingsRow>
          <SettingsRow label="Bandwidth limit">
            <Select
              label="Bandwidth limit"
              value={String(settings.bandwidthLimitKbps)}
              options={BANDWIDTH.map((n) => ({ value: String(n), label: bandwidthLabel(n) }))}
              onValueChange={(v) => void saveSettings({ bandwidthLimitKbps: Number(v) })}
            />
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title="Launcher">
          <SettingsRow
            label="Update RavnLauncher automatically"
            hint="Updates download in the background and install the next time RavnLauncher closes."
          >
            <Switch
              label="Update RavnLauncher automatically"
              checked={settings.autoUpdateLauncher}
              onCheckedChange={(v) => void saveSettings({ autoUpdateLauncher: v })}
            />
          </SettingsRow>
          <SettingsRow label="Launcher updates" hint={updateHint}>
            <Button size="sm" disabled={checking} onClick={checkNow}>
              {checking ? "Checking…" : "Check now"}
            </Button>
          </SettingsRow>
          <SettingsRow label={words.startAtLogin}>
            <Switch
              label={words.startAtLogin}
              checked={settings.launchOnStartup}
              onCheckedChange={(v) => void saveSettings({ launchOnStartup: v })}
            />
          </SettingsRow>
          <SettingsRow
            label="Keep running in the system tray"
            hint="Closing the window hides RavnLauncher to the tray instead of quitting. Use Quit in the tray menu to exit."
          >
            <Switch
              label="Keep running in the system tray"
              checked={settings.closeToTray}
              onCheckedChange={(v) => void saveSettings({ closeToTray: v })}
            />
          </SettingsRow>
          <SettingsRow label="Desktop notifications" hint="Download complete, update available, errors.">
            <Switch
              label="Desktop notifications"
              checked={settings.notifications}
              onCheckedChange={(v) => void saveSettings({ notifications: v })}
            />
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title="Storage & diagnostics">
          <SettingsRow
            label="Cached artwork and metadata"
            hintText={cache ? `${formatBytes(cache.bytes)} · ${cache.path}` : undefined}
            hint={
              cache ? (
                <>
                  {formatBytes(cache.bytes)} · <bdi>{cache.path}</bdi>
                </>
              ) : (
                "…"
              )
            }>
            <Button size="sm" onClick={clearCache}>
              Clear cache
            </Button>
          </SettingsRow>
          <SettingsRow label="Log files">
            <Button size="sm" onClick={() => void run((a) => a.openLogs())}>
              Open logs folder
            </Button>
          </SettingsRow>
          <SettingsRow label="Version">
            <span className="selectable font-mono text-[12.5px] text-fg-muted">{appVersion}</span>
          </SettingsRow>
        </SettingsSection>
      </div>
    </div>
  );
}

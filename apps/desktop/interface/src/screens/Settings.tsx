// Application-wide switches and facts: start-up, notifications, updates, ports, data, reset.
import {
  AlertTriangle,
  Check,
  Cloud,
  Download,
  ExternalLink,
  FolderOpen,
  RefreshCw,
  Server,
  Settings as SettingsIcon,
  Trash2,
  Webhook,
} from "lucide-react";
import { motion } from "motion/react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

import { ConfirmDialog } from "../components/ConfirmDialog";
import { useToast } from "../components/Toast";
import { buttonClass, SectionTitle, Spinner, Switch } from "../components/ui";
import { failureText } from "../lib/errors";
import {
  useAppVersion,
  useAutostart,
  useDataDir,
  useNotificationsEnabled,
  useOpenDataDir,
  usePortStatus,
  useResetApp,
  useSetAutostart,
  useSetNotificationsEnabled,
  useTunnelServerUrl,
} from "../hooks/queries";
import { checkForUpdate, downloadAndInstallUpdate, restartApp } from "../lib/services";
import type { PortStatus, UpdateMetadata } from "../lib/types";

export type UpdateStatus = "idle" | "checking" | "up-to-date" | "available" | "downloading" | "ready" | "error";

export const PORT_STATUS_DELAY_MS = 1_000;

const NO_PORTS: PortStatus[] = [];
export const UP_TO_DATE_MS = 3_000;

// The app goes down on restart, so the call may fail without an answer: not a failure to show.
const restart = () => restartApp().catch(() => {});

const failureMessage = (error: unknown, fallback: string) => (error instanceof Error ? error.message : fallback);

/** The update area's state machine: check, download with progress, then restart. */
export function useUpdater(showToast: (type: "success" | "error", message: string) => void) {
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [version, setVersion] = useState("");
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState("");
  const held = useRef<UpdateMetadata | null>(null);
  const idleTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(idleTimer.current), []);

  const check = useCallback(async () => {
    clearTimeout(idleTimer.current);
    setStatus("checking");
    setError("");
    held.current = null;
    try {
      const update = await checkForUpdate();
      if (update) {
        held.current = update;
        setVersion(update.version);
        setStatus("available");
        showToast("success", `Update v${update.version} available`);
      } else {
        setStatus("up-to-date");
        showToast("success", "You are on the latest version");
        idleTimer.current = setTimeout(() => setStatus("idle"), UP_TO_DATE_MS);
      }
    } catch (e) {
      const message = failureMessage(e, "Failed to check for updates");
      setError(message);
      setStatus("error");
      showToast("error", `Update check failed: ${message}`);
    }
  }, [showToast]);

  const install = useCallback(async () => {
    setStatus("downloading");
    setProgress(0);
    try {
      const update = held.current ?? (await checkForUpdate());
      if (!update) {
        setError("No update available");
        setStatus("error");
        showToast("error", "No update available");
        return;
      }
      let total = 0;
      let downloaded = 0;
      await downloadAndInstallUpdate(update.rid, (event) => {
        if (event.event === "Started") total = event.data.contentLength ?? 0;
        else if (event.event === "Progress") {
          downloaded += event.data.chunkLength;
          if (total > 0) setProgress(Math.round((downloaded / total) * 100));
        } else if (event.event === "Finished") setStatus("ready");
      });
    } catch (e) {
      const message = failureMessage(e, "Failed to download update");
      setError(message);
      setStatus("error");
      showToast("error", `Download failed: ${message}`);
      return;
    }
    await restart(); // the update is installed
  }, [showToast]);

  return { status, version, progress, error, check, install };
}

function SettingRow({ label, description, children }: { label: string; description?: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-6 py-3.5">
      <div className="min-w-0">
        <p className="text-[13.5px] font-medium text-text-primary">{label}</p>
        {description && <p className="mt-0.5 text-[12.5px] text-text-secondary">{description}</p>}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

function Card({ children }: { children: ReactNode }) {
  return (
    <div className="divide-y divide-border-light rounded-2xl border border-border-light bg-surface-0 px-5 shadow-xs">
      {children}
    </div>
  );
}

export function PortStatusBadge({ port, statuses }: { port: number; statuses: readonly PortStatus[] }) {
  const status = statuses.find((s) => s.port === port);
  if (!status) return <span className="font-mono text-[13px] text-text-secondary">{port}</span>;
  if (status.bound) {
    return (
      <span className="inline-flex items-center gap-1.5 font-mono text-[13px] text-text-secondary" data-testid={`port-${port}-bound`}>
        {port}
        <Check size={14} className="text-success" aria-label="Running" />
      </span>
    );
  }
  return (
    <span className="group relative inline-flex items-center gap-1.5 font-mono text-[13px] text-error" data-testid={`port-${port}-down`}>
      {port}
      <AlertTriangle size={14} className="text-error" aria-label="Not running" tabIndex={0} />
      <span
        role="tooltip"
        className="pointer-events-none absolute top-6 right-0 z-10 hidden w-[16rem] rounded-lg border border-border-light bg-surface-0 p-2.5 font-sans text-[12px] text-text-secondary shadow-lg group-focus-within:block group-hover:block"
      >
        {status.error ?? "Service not running"}
      </span>
    </span>
  );
}

function UpdateArea({ updater }: { updater: ReturnType<typeof useUpdater> }) {
  const { status, version, progress, error, check, install } = updater;
  switch (status) {
    case "idle":
      return (
        <button type="button" onClick={() => void check()} className={buttonClass.outline}>
          <RefreshCw size={14} aria-hidden="true" />
          Check for Updates
        </button>
      );
    case "checking":
      return (
        <span className="inline-flex items-center gap-2 text-[13px] text-text-secondary">
          <Spinner size={14} />
          Checking...
        </span>
      );
    case "up-to-date":
      return (
        <span className="inline-flex items-center gap-1.5 text-[13px] font-medium text-success">
          <Check size={14} aria-hidden="true" />
          Up to date
        </span>
      );
    case "available":
      return (
        <span className="inline-flex items-center gap-3">
          <span className="text-[13px] font-medium text-text-primary">v{version} available</span>
          <button type="button" onClick={() => void install()} className={buttonClass.primary}>
            <Download size={14} aria-hidden="true" />
            Update Now
          </button>
        </span>
      );
    case "downloading":
      return (
        <span className="inline-flex items-center gap-2.5">
          <span className="h-2 w-32 overflow-hidden rounded-full bg-surface-3">
            <motion.span
              className="block h-full rounded-full bg-stripe"
              animate={{ width: `${progress}%` }}
              transition={{ duration: 0.3 }}
              data-testid="update-progress"
            />
          </span>
          <span className="w-10 text-right font-mono text-[12px] text-text-secondary">{progress}%</span>
        </span>
      );
    case "ready":
      return (
        <span className="inline-flex items-center gap-1.5 text-[13px] font-medium text-success">
          <Check size={14} aria-hidden="true" />
          Restarting...
        </span>
      );
    case "error":
      return (
        <span className="flex flex-col items-end gap-1">
          <span className="inline-flex items-center gap-3">
            <span className="text-[13px] font-medium text-error">Update failed</span>
            <button type="button" onClick={() => void check()} className={buttonClass.outline}>
              <RefreshCw size={14} aria-hidden="true" />
              Retry
            </button>
          </span>
          {error && <span className="max-w-[300px] text-right text-[12px] break-words text-text-tertiary">{error}</span>}
        </span>
      );
  }
}

export function SettingsScreen() {
  const { showToast } = useToast();
  const { data: tunnelServer = "" } = useTunnelServerUrl();
  const { data: autostart = false } = useAutostart();
  const { data: notifications = true } = useNotificationsEnabled();
  const { data: dataDir = "" } = useDataDir();
  const { data: appVersion = "" } = useAppVersion();
  // The core's listeners may still be starting: the first check waits a moment.
  const [portsDue, setPortsDue] = useState(false);
  const portStatus = usePortStatus(portsDue);
  const ports = portStatus.data ?? NO_PORTS;
  const setAutostart = useSetAutostart();
  const setNotifications = useSetNotificationsEnabled();
  const openDataDir = useOpenDataDir();
  const resetApp = useResetApp();
  const [confirmReset, setConfirmReset] = useState(false);
  const [resetting, setResetting] = useState(false);
  const updater = useUpdater(showToast);

  useEffect(() => {
    const timer = setTimeout(() => setPortsDue(true), PORT_STATUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  const refreshPorts = () => void portStatus.refetch();

  const changeAutostart = async (on: boolean) => {
    try {
      await setAutostart.mutateAsync(on);
      showToast("success", `Launch at startup ${on ? "enabled" : "disabled"}`);
    } catch (e) {
      showToast("error", failureText("Failed to update launch at startup: ", e));
    }
  };

  const changeNotifications = async (on: boolean) => {
    try {
      await setNotifications.mutateAsync(on);
      showToast("success", `Notifications ${on ? "enabled" : "disabled"}`);
    } catch (e) {
      showToast("error", failureText("Failed to update notifications setting: ", e));
    }
  };

  const openFolder = async () => {
    try {
      await openDataDir.mutateAsync();
    } catch (e) {
      showToast("error", failureText("Failed to open data directory: ", e));
    }
  };

  const reset = async () => {
    setResetting(true);
    try {
      await resetApp.mutateAsync();
    } catch (e) {
      showToast("error", failureText("Failed to reset app: ", e));
      setResetting(false);
      setConfirmReset(false);
    }
  };

  return (
    <div className="mx-auto w-full max-w-[42rem] space-y-8 px-8 py-6">
      <section>
        <SectionTitle icon={SettingsIcon} title="General" />
        <Card>
          <SettingRow label="Launch at startup" description="Automatically start PondWisp when you log in">
            <Switch checked={autostart} onChange={(v) => void changeAutostart(v)} label="Launch at startup" />
          </SettingRow>
          <SettingRow
            label="Show notifications"
            description="Notify when webhooks are received (only when app is in background)"
          >
            <Switch checked={notifications} onChange={(v) => void changeNotifications(v)} label="Show notifications" />
          </SettingRow>
        </Card>
      </section>

      <section>
        <SectionTitle icon={Download} title="Updates" />
        <Card>
          <div className="flex items-center justify-between gap-6 py-3.5">
            <div>
              <p className="text-[13.5px] font-medium text-text-primary">Current version</p>
              <p className="mt-0.5 font-mono text-[12.5px] text-text-secondary" data-testid="settings-version">
                {appVersion ? `v${appVersion}` : "Loading..."}
              </p>
            </div>
            <UpdateArea updater={updater} />
          </div>
        </Card>
      </section>

      <section>
        <SectionTitle icon={Server} title="Proxy">
          <button
            type="button"
            onClick={refreshPorts}
            title="Refresh port status"
            aria-label="Refresh port status"
            className={`${buttonClass.icon} ml-auto h-7 w-7`}
          >
            <RefreshCw size={13} aria-hidden="true" />
          </button>
        </SectionTitle>
        <Card>
          <SettingRow label="HTTP Port" description="Port for plain HTTP traffic, forwarded to your local servers">
            <PortStatusBadge port={8080} statuses={ports} />
          </SettingRow>
          <SettingRow label="HTTPS Port" description="Port for HTTPS traffic">
            <PortStatusBadge port={8443} statuses={ports} />
          </SettingRow>
        </Card>
      </section>

      <section>
        <Card>
          <div className="flex items-center justify-between gap-4 py-3.5">
            <span className="flex items-center gap-2">
              <Cloud size={15} className="text-text-tertiary" aria-hidden="true" />
              <span className="text-[13px] font-semibold text-text-primary">Tunnel Server</span>
            </span>
            <span className="min-w-0 truncate font-mono text-[12.5px] text-text-secondary" data-testid="tunnel-server">
              {tunnelServer || "Loading..."}
            </span>
          </div>
        </Card>
      </section>

      <section>
        <SectionTitle icon={Webhook} title="Webhook Requests" />
        <Card>
          <SettingRow label="Handler Port" description="Local port for receiving webhook requests via tunnels">
            <PortStatusBadge port={19999} statuses={ports} />
          </SettingRow>
          <SettingRow label="Max entries" description="Keeps up to 100 recent requests per webhook endpoint">
            <span className="font-mono text-[13px] text-text-secondary">100</span>
          </SettingRow>
        </Card>
      </section>

      <section>
        <SectionTitle icon={FolderOpen} title="Data" />
        <Card>
          <div className="py-3.5">
            <div className="flex items-center justify-between gap-4">
              <p className="text-[13.5px] font-medium text-text-primary">Data location</p>
              <button type="button" onClick={() => void openFolder()} className={`${buttonClass.outline} py-1.5`}>
                <ExternalLink size={13} aria-hidden="true" />
                Open Folder
              </button>
            </div>
            <p className="mt-1.5 font-mono text-[12px] break-all text-text-secondary" data-testid="data-dir">
              {dataDir || "Loading..."}
            </p>
          </div>
          <SettingRow label="Restart App" description="Restart PondWisp to apply changes or fix issues">
            <button type="button" onClick={() => void restart()} className={`${buttonClass.outline} py-1.5`}>
              <RefreshCw size={13} aria-hidden="true" />
              Restart
            </button>
          </SettingRow>
          <SettingRow label="Reset App" description="Delete all data and restart with a fresh database">
            <button
              type="button"
              onClick={() => setConfirmReset(true)}
              className="inline-flex items-center gap-2 rounded-lg border border-border-medium bg-surface-0 px-3.5 py-1.5 text-[13px] font-medium text-error transition-colors hover:border-error"
            >
              <Trash2 size={13} aria-hidden="true" />
              Reset App
            </button>
          </SettingRow>
        </Card>
      </section>

      {confirmReset && (
        <ConfirmDialog
          title="Reset App"
          subtitle="This action cannot be undone"
          description="Are you sure you want to reset PondWisp? This will delete all your domains, certificates, tunnels, webhooks, and traffic history. The app will close and reopen with a fresh database. If it does not reopen automatically, please reopen it manually."
          confirmLabel="Reset App"
          variant="danger"
          icon={AlertTriangle}
          busyLabel="Resetting..."
          isLoading={resetting}
          onClose={() => setConfirmReset(false)}
          onConfirm={() => void reset()}
        />
      )}
    </div>
  );
}

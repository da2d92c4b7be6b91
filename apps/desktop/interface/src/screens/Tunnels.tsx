// Tunnels: public URLs for local domains, with connect, disconnect, inspect and delete.
import { useNavigate } from "@tanstack/react-router";
import { AlertCircle, Check, ChevronDown, Cloud, Plus, RefreshCw, Wifi, WifiOff } from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";

import { ConfirmDialog } from "../components/ConfirmDialog";
import { DropdownList } from "../components/Dropdown";
import { CardConnectionButtons, CardDeleteButton, PublicUrl, splitRow } from "../components/inspector";
import { useToast } from "../components/Toast";
import {
  buttonClass,
  CountHeader,
  DialogHeader,
  EmptyView,
  listCardClass,
  ModalFrame,
  ScreenLoader,
  Spinner,
} from "../components/ui";
import {
  useConnectTunnel,
  useCreateTunnel,
  useDeleteTunnel,
  useDisconnectTunnel,
  useDomains,
  useTunnels,
} from "../hooks/queries";
import { useCopyUrl } from "../hooks/useCopyUrl";
import { failureText } from "../lib/errors";
import { plural } from "../lib/format";
import type { Domain, TunnelInfo, TunnelState } from "../lib/types";

export const isActiveTunnel = (state: TunnelState) =>
  state === "connected" || state === "connecting" || state === "reconnecting";

/** Domains that no tunnel of the list uses yet. */
export const freeDomains = (domains: readonly Domain[], tunnels: readonly TunnelInfo[]) =>
  domains.filter((d) => !tunnels.some((t) => t.domainId === d.id));

const STATE_LOOK: Record<string, { tile: string; icon: ReactNode; pill: string; label: string }> = {
  connected: { tile: "bg-success-bg text-success", icon: <Wifi size={18} />, pill: "bg-success-bg text-success", label: "Connected" },
  connecting: {
    tile: "bg-warning-bg text-warning",
    icon: <RefreshCw size={18} className="animate-spin" />,
    pill: "bg-warning-bg text-warning",
    label: "Connecting...",
  },
  reconnecting: {
    tile: "bg-warning-bg text-warning",
    icon: <RefreshCw size={18} className="animate-spin" />,
    pill: "bg-warning-bg text-warning",
    label: "Reconnecting...",
  },
  error: { tile: "bg-error-bg text-error", icon: <AlertCircle size={18} />, pill: "bg-error-bg text-error", label: "Error" },
};
const DISCONNECTED_LOOK = {
  tile: "bg-surface-2 text-text-tertiary",
  icon: <WifiOff size={18} />,
  pill: "bg-surface-2 text-text-tertiary",
  label: "Disconnected",
};

/**
 * Announces each entry of a tunnel into the error state once: the set holds the ids already
 * announced, and an id leaves it when its tunnel leaves the error state.
 */
export function announceErrors(tunnels: readonly TunnelInfo[], announced: Set<string>, announce: (message: string) => void) {
  for (const t of tunnels) {
    if (t.state === "error" && t.errorMessage && !announced.has(t.id)) {
      announce(`Tunnel error: ${t.errorMessage}`);
      announced.add(t.id);
    } else if (t.state !== "error") announced.delete(t.id);
  }
}

const NO_TUNNELS: TunnelInfo[] = [];
const NO_DOMAINS: Domain[] = [];

export function TunnelsScreen() {
  const { data: tunnelData, isLoading } = useTunnels();
  const { data: domainData } = useDomains();
  const tunnels = tunnelData ?? NO_TUNNELS;
  const domains = domainData ?? NO_DOMAINS;
  const createTunnel = useCreateTunnel();
  const connect = useConnectTunnel();
  const disconnect = useDisconnectTunnel();
  const deleteTunnel = useDeleteTunnel();
  const { showToast } = useToast();
  const navigate = useNavigate();
  const { copied, copyUrl } = useCopyUrl<string>();

  const [creating, setCreating] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<TunnelInfo | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const announced = useRef(new Set<string>());

  useEffect(() => {
    announceErrors(tunnels, announced.current, (m) => showToast("error", m));
  }, [tunnels, showToast]);

  if (isLoading && tunnels.length === 0) return <ScreenLoader label="Loading tunnels" />;

  const domainName = (t: TunnelInfo) => domains.find((d) => d.id === t.domainId)?.name ?? "Unknown domain";
  const free = freeDomains(domains, tunnels);
  const connected = tunnels.filter((t) => t.state === "connected").length;

  const connectOrDisconnect = async (t: TunnelInfo) => {
    const active = isActiveTunnel(t.state);
    try {
      if (active) {
        await disconnect.mutateAsync(t.id);
        showToast("success", `Tunnel for ${domainName(t)} disconnected`);
      } else {
        await connect.mutateAsync(t.id);
      }
    } catch (e) {
      showToast("error", failureText(`Failed to ${active ? "disconnect" : "connect"} tunnel: `, e));
    }
  };

  const remove = async (t: TunnelInfo) => {
    setDeletingId(t.id);
    try {
      await deleteTunnel.mutateAsync(t.id);
      showToast("success", `Tunnel for ${domainName(t)} deleted`);
    } catch (e) {
      showToast("error", failureText("Failed to delete tunnel: ", e));
    }
    setDeletingId(null);
    setConfirmDelete(null);
  };

  return (
    <div className="mx-auto w-full max-w-5xl px-8 py-6">
      <CountHeader count={plural(connected, "active tunnel")} testId="tunnel-count">
        <button type="button" onClick={() => setCreating(true)} className={buttonClass.primary}>
          <Plus size={15} aria-hidden="true" />
          New Tunnel
        </button>
      </CountHeader>

      <div className="mt-5">
        {tunnels.length === 0 ? (
          <EmptyView icon={Cloud} title="No tunnels configured" text="Create a tunnel to expose your local services publicly">
            {free.length > 0 ? (
              <button type="button" onClick={() => setCreating(true)} className={`${buttonClass.link} mt-4`}>
                <Plus size={14} aria-hidden="true" />
                Create Tunnel
              </button>
            ) : (
              <p className="mt-4 text-[12.5px] text-text-tertiary">Create a domain first to enable tunneling</p>
            )}
          </EmptyView>
        ) : (
          <div className="stagger-children @container flex flex-col gap-4">
            {tunnels.map((t) => {
              const look = STATE_LOOK[t.state] ?? DISCONNECTED_LOOK;
              const isConnected = t.state === "connected";
              const pending = t.state === "connecting" || t.state === "reconnecting";
              return (
                <div
                  key={t.id}
                  className={`${splitRow.grid} gap-x-4 ${listCardClass}`}
                  data-testid="tunnel-card"
                >
                  <div className={`${splitRow.lead} flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${look.tile}`}>
                    {look.icon}
                  </div>
                  <div className={`${splitRow.title} flex items-center gap-2`}>
                    <span className="truncate text-[14px] font-semibold text-text-primary">{domainName(t)}</span>
                    <span className={`shrink-0 rounded-full px-2 py-0.5 text-[11px] font-medium ${look.pill}`}>{look.label}</span>
                  </div>
                  <div className={splitRow.below}>
                    {t.publicUrl ? (
                      <PublicUrl url={t.publicUrl} copied={copied === t.id} onCopy={() => void copyUrl(t.publicUrl, t.id)} />
                    ) : (
                      <p className={`truncate text-[12.5px] ${t.state === "error" && t.errorMessage ? "text-error" : "text-text-tertiary"}`}>
                        {t.state === "error" && t.errorMessage ? t.errorMessage : "Connect to get public URL"}
                      </p>
                    )}
                    <p className="text-[12px] text-text-tertiary">
                      Subdomain: <span className="font-mono">{t.subdomain}</span>
                    </p>
                  </div>
                  <div className={`${splitRow.buttons} flex shrink-0 items-center gap-2`}>
                    <CardConnectionButtons
                      connected={isConnected}
                      connecting={pending}
                      onInspect={() => void navigate({ to: "/tunnels/$tunnelId/inspect", params: { tunnelId: t.id } })}
                      onConnect={() => void connectOrDisconnect(t)}
                      onDisconnect={() => void connectOrDisconnect(t)}
                    />
                    <CardDeleteButton label="Delete tunnel" onClick={() => setConfirmDelete(t)} />
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </div>

      {creating && (
        <CreateTunnelDialog
          free={free}
          onClose={() => setCreating(false)}
          onCreate={async (d) => {
            try {
              await createTunnel.mutateAsync(d.id);
              setCreating(false);
              showToast("success", `Tunnel for ${d.name} created`);
            } catch (e) {
              showToast("error", failureText("Failed to create tunnel: ", e));
            }
          }}
        />
      )}

      {confirmDelete && (
        <ConfirmDialog
          title="Delete Tunnel"
          subtitle="This action cannot be undone"
          description={
            <>
              Are you sure you want to delete the tunnel for{" "}
              <span className="font-medium text-text-primary">{domainName(confirmDelete)}</span>? This will permanently
              remove the tunnel configuration.
            </>
          }
          confirmLabel="Delete"
          variant="danger"
          busyLabel="Deleting..."
          isLoading={deletingId === confirmDelete.id}
          onClose={() => setConfirmDelete(null)}
          onConfirm={() => void remove(confirmDelete)}
        />
      )}
    </div>
  );
}

function CreateTunnelDialog({
  free,
  onClose,
  onCreate,
}: {
  free: readonly Domain[];
  onClose: () => void;
  onCreate: (d: Domain) => Promise<void>;
}) {
  const titleId = useId();
  const [chosen, setChosen] = useState<Domain | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);

  const label = (d: Domain) => `${d.name} → ${d.targetHost}:${d.targetPort}`;

  return (
    <ModalFrame onClose={onClose} labelledBy={titleId} width="max-w-[28rem]">
      <DialogHeader icon={Cloud} title="Create New Tunnel" subtitle="Expose a local domain publicly" titleId={titleId} />
      <div className="mt-6">
        {free.length > 0 ? (
          <div>
            <span className="mb-1.5 block text-[12.5px] font-medium text-text-secondary">Select Domain</span>
            <button
              ref={menuButton}
              type="button"
              onClick={() => setMenuOpen((v) => !v)}
              aria-haspopup="listbox"
              aria-expanded={menuOpen}
              className="flex w-full items-center justify-between gap-2 rounded-lg border border-border-medium bg-surface-1 px-3 py-2 text-left text-[13px] transition-shadow focus:border-stripe"
            >
              <span className={`truncate ${chosen ? "font-mono text-text-primary" : "text-text-tertiary"}`}>
                {chosen ? label(chosen) : "Choose a domain..."}
              </span>
              <ChevronDown
                size={15}
                className={`shrink-0 text-text-tertiary transition-transform ${menuOpen ? "rotate-180" : ""}`}
                aria-hidden="true"
              />
            </button>
            {menuOpen && (
              <DropdownList anchor={menuButton} onDismiss={() => setMenuOpen(false)}>
                {free.map((d) => (
                  <li key={d.id} role="option" aria-selected={chosen?.id === d.id}>
                    <button
                      type="button"
                      onClick={() => {
                        setChosen(d);
                        setMenuOpen(false);
                      }}
                      className={`flex w-full items-center justify-between gap-2 px-3 py-2 text-left font-mono text-[12.5px] hover:bg-surface-2 ${
                        chosen?.id === d.id ? "bg-stripe-50 text-stripe" : "text-text-primary"
                      }`}
                    >
                      <span className="truncate">{label(d)}</span>
                      {chosen?.id === d.id && <Check size={14} aria-hidden="true" />}
                    </button>
                  </li>
                ))}
              </DropdownList>
            )}
          </div>
        ) : (
          <div className="flex gap-3 rounded-xl bg-warning-bg p-4 text-warning">
            <AlertCircle size={18} className="mt-0.5 shrink-0" aria-hidden="true" />
            <div>
              <p className="text-[13px] font-semibold">All domains already have tunnels</p>
              <p className="mt-0.5 text-[12.5px] text-text-secondary">
                Create a new domain first, or delete an existing tunnel to create a new one.
              </p>
            </div>
          </div>
        )}
      </div>
      <div className="mt-6 flex justify-end gap-2">
        <button type="button" onClick={onClose} className={buttonClass.secondary}>
          Cancel
        </button>
        {free.length > 0 && (
          <button
            type="button"
            disabled={!chosen || running}
            onClick={async () => {
              if (!chosen) return;
              setRunning(true);
              await onCreate(chosen);
              setRunning(false);
            }}
            className={buttonClass.primary}
          >
            {running && <Spinner size={14} />}
            {running ? "Creating..." : "Create Tunnel"}
          </button>
        )}
      </div>
    </ModalFrame>
  );
}

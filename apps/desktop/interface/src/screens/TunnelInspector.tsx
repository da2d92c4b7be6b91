// The live traffic of one tunnel, with a panel for one request, cURL and replay.
import { useNavigate } from "@tanstack/react-router";
import {
  ArrowDownLeft,
  ArrowUpRight,
  Check,
  ChevronRight,
  Clock,
  Download,
  Loader2,
  Play,
  Wifi,
  WifiOff,
  X,
} from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import { useEffect, useRef, useState } from "react";

import {
  BodyBlock,
  CenteredMessage,
  ClearButton,
  ConnectButton,
  COPIED_MS,
  CopyIcon,
  DetailPanel,
  InspectorHeader,
  InspectorToolbar,
  KeyValueTable,
  MethodBadge,
  NotFoundView,
  RowMeta,
  SectionLabel,
  useCopied,
} from "../components/inspector";
import { buttonClass } from "../components/ui";
import { useConnectTunnel, useDisconnectTunnel, useDomains, useReplayTunnelRequest, useTunnels } from "../hooks/queries";
import { useEvent } from "../hooks/useEvent";
import { formatBytes, formatDate, formatDuration, statusBadgeClass } from "../lib/format";
import { addEntry, curlCommand, decodeBody, filterEntries, prettyBody } from "../lib/traffic";
import type { TunnelTrafficEntry } from "../lib/types";

/** Keeps the live traffic of one tunnel while recording is on at the event's arrival. */
export function useTunnelTraffic(tunnelId: string, recording: boolean) {
  // The entries belong to the tunnel they were caught for: another tunnel starts empty.
  const [held, setHeld] = useState<{ tunnelId: string; entries: readonly TunnelTrafficEntry[] }>({ tunnelId, entries: [] });
  const entries = held.tunnelId === tunnelId ? held.entries : NO_ENTRIES;
  useEvent<TunnelTrafficEntry>("tunnel-traffic", ({ payload }) => {
    if (!payload || payload.tunnelId !== tunnelId || !recording) return;
    setHeld((h) => ({ tunnelId, entries: addEntry(h.tunnelId === tunnelId ? h.entries : NO_ENTRIES, payload) }));
  });
  return { entries, clear: () => setHeld({ tunnelId, entries: NO_ENTRIES }) };
}

const NO_ENTRIES: readonly TunnelTrafficEntry[] = [];

export function TunnelInspector({ tunnelId }: { tunnelId: string }) {
  const navigate = useNavigate();
  const { data: tunnels } = useTunnels();
  const { data: domains } = useDomains();
  const connect = useConnectTunnel();
  const disconnect = useDisconnectTunnel();
  const [recording, setRecording] = useState(true);
  const { entries, clear } = useTunnelTraffic(tunnelId, recording);
  const [selected, setSelected] = useState<TunnelTrafficEntry | null>(null);
  const [filter, setFilter] = useState("");
  const { copied, copy } = useCopied();

  const tunnel = tunnels?.find((t) => t.id === tunnelId);
  const back = () => void navigate({ to: "/tunnels" });

  if (!tunnel) {
    return (
      <NotFoundView
        icon={WifiOff}
        title="Tunnel not found"
        text="The tunnel you're looking for doesn't exist or has been deleted."
        backLabel="Back to Tunnels"
        onBack={back}
      />
    );
  }

  const name = domains?.find((d) => d.id === tunnel.domainId)?.name ?? "Unknown Domain";
  const isConnected = tunnel.state === "connected";
  const shown = filterEntries(entries, filter);

  return (
    <div className="@container flex h-full min-h-0 flex-col">
      <InspectorHeader
        onBack={back}
        title={name}
        connected={isConnected}
        pillIcon={isConnected ? <Wifi size={11} aria-hidden="true" /> : <WifiOff size={11} aria-hidden="true" />}
        url={tunnel.publicUrl}
        copied={copied !== null}
        onCopy={() => void copy(tunnel.publicUrl!, true).catch(() => {})}
        placeholder={tunnel.subdomain || "Connect to get a public URL"}
        placeholderClassName="truncate font-mono text-[12.5px] text-text-tertiary"
        recording={recording}
        onRecordingChange={setRecording}
      >
        <ConnectButton
          connected={isConnected}
          onConnect={() => connect.mutate(tunnel.id)}
          onDisconnect={() => disconnect.mutate(tunnel.id)}
          connecting={connect.isPending || tunnel.state === "connecting"}
          disconnecting={disconnect.isPending}
        />
      </InspectorHeader>

      <div className="flex min-h-0 flex-1">
        <div className="@container flex min-w-0 flex-1 flex-col">
          <InspectorToolbar filter={filter} onFilter={setFilter} count={shown.length}>
            <button type="button" title="Download" aria-label="Download" className={buttonClass.icon} disabled={entries.length === 0} onClick={() => downloadTraffic(entries)}>
              <Download size={15} aria-hidden="true" />
            </button>
            <ClearButton
              label="Clear"
              onClick={() => {
                clear();
                setSelected(null);
              }}
            />
          </InspectorToolbar>
          <div className="min-h-0 flex-1 overflow-y-auto">
            {shown.length === 0 ? (
              isConnected ? (
                <CenteredMessage
                  icon={Wifi}
                  title="Waiting for requests..."
                  text={`Send requests to ${tunnel.publicUrl || "the tunnel URL"} to see them here.`}
                />
              ) : (
                <CenteredMessage icon={Wifi} title="Tunnel Disconnected" text="Connect the tunnel to start capturing traffic." />
              )
            ) : (
              <ul>
                <AnimatePresence initial={false}>
                  {shown.map((e) => (
                    <motion.li
                      key={e.id}
                      initial={{ opacity: 0, x: -10 }}
                      animate={{ opacity: 1, x: 0 }}
                      className="border-b border-border-light"
                    >
                      <button
                        type="button"
                        onClick={() => setSelected(e)}
                        className={`flex w-full items-center gap-3 px-5 py-2.5 text-left transition-colors ${
                          selected?.id === e.id ? "bg-stripe-50" : "hover:bg-surface-2"
                        }`}
                        data-testid="traffic-row"
                      >
                        <MethodBadge method={e.method} />
                        <span className="min-w-0 flex-1 truncate font-mono text-[12.5px] text-text-primary">{e.path}</span>
                        {e.status ? (
                          <span className={`font-mono text-[12.5px] font-medium ${statusBadgeClass(e.status)}`}>{e.status}</span>
                        ) : null}
                        <RowMeta>
                          <span className="font-mono @lg:w-14">{e.durationMs ? formatDuration(e.durationMs) : "-"}</span>
                          <span className="@lg:w-28">{formatDate(e.timestamp)}</span>
                        </RowMeta>
                        <ChevronRight size={14} className="text-text-quaternary" aria-hidden="true" />
                      </button>
                    </motion.li>
                  ))}
                </AnimatePresence>
              </ul>
            )}
          </div>
        </div>
        <AnimatePresence>
          {selected && (
            <TrafficDetailPanel
              key="panel"
              entry={selected}
              tunnelUrl={tunnel.publicUrl ?? ""}
              tunnelId={tunnel.id}
              isConnected={isConnected}
              onClose={() => setSelected(null)}
            />
          )}
        </AnimatePresence>
      </div>
    </div>
  );
}

/** Saves the captured entries as a JSON file through the page's download. */
function downloadTraffic(entries: readonly TunnelTrafficEntry[]) {
  const blob = new Blob([JSON.stringify(entries, null, 2)], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = "tunnel-traffic.json";
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

type ReplayState = "idle" | "sending" | "sent" | "failed";

export function TrafficDetailPanel({
  entry,
  tunnelUrl,
  tunnelId,
  isConnected,
  onClose,
}: {
  entry: TunnelTrafficEntry;
  tunnelUrl: string;
  tunnelId: string;
  isConnected: boolean;
  onClose: () => void;
}) {
  const [tab, setTab] = useState<"request" | "response">("request");
  // Another entry opens on its request.
  const [shownId, setShownId] = useState(entry.id);
  if (shownId !== entry.id) {
    setShownId(entry.id);
    setTab("request");
  }
  const [replay, setReplay] = useState<ReplayState>("idle");
  const replayRequest = useReplayTunnelRequest();
  const { copied, copy } = useCopied();
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const headers = tab === "request" ? entry.requestHeaders : entry.responseHeaders;
  const body = tab === "request" ? entry.requestBody : entry.responseBody;
  const bodyText = body ? prettyBody(decodeBody(body)) : "";

  const copyCurl = () => {
    const text = curlCommand(
      entry.method,
      tunnelUrl + entry.path,
      entry.requestHeaders,
      entry.requestBody ? decodeBody(entry.requestBody) : null,
    );
    void copy(text, true).catch((e) => console.error("Failed to copy cURL:", e));
  };

  const doReplay = async () => {
    setReplay("sending");
    try {
      await replayRequest.mutateAsync({
        tunnelId,
        method: entry.method,
        path: entry.path,
        headers: entry.requestHeaders,
        body: entry.requestBody ?? null,
      });
      setReplay("sent");
    } catch (e) {
      console.error("Replay failed:", e);
      setReplay("failed");
    }
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setReplay("idle"), COPIED_MS);
  };

  const replayLook: Record<ReplayState, string> = {
    idle: buttonClass.primary,
    sending: buttonClass.primary,
    sent: "inline-flex items-center justify-center gap-2 rounded-lg bg-success-bg px-3.5 py-2 text-[13px] font-medium text-success",
    failed: "inline-flex items-center justify-center gap-2 rounded-lg bg-error-bg px-3.5 py-2 text-[13px] font-medium text-error",
  };

  return (
    <DetailPanel onClose={onClose}>
      <div className="flex items-center gap-2">
        <MethodBadge method={entry.method} />
        {entry.status ? <span className={`font-mono text-[13px] font-semibold ${statusBadgeClass(entry.status)}`}>{entry.status}</span> : null}
      </div>
      <p className="mt-2 font-mono text-[12.5px] break-all text-text-primary">{entry.path}</p>
      <p className="mt-2 flex items-center gap-3 text-[12px] text-text-tertiary">
        <span className="inline-flex items-center gap-1">
          <Clock size={12} aria-hidden="true" />
          {entry.durationMs ? formatDuration(entry.durationMs) : "-"}
        </span>
        <span className="inline-flex items-center gap-1">
          <ArrowUpRight size={12} aria-hidden="true" />
          {formatBytes(entry.requestSize)}
        </span>
        <span className="inline-flex items-center gap-1">
          <ArrowDownLeft size={12} aria-hidden="true" />
          {entry.responseSize ? formatBytes(entry.responseSize) : "-"}
        </span>
      </p>

      <div className="mt-4 flex gap-2">
        <button type="button" onClick={copyCurl} className={`${buttonClass.outline} flex-1`}>
          <CopyIcon done={copied !== null} />
          Copy cURL
        </button>
        <button
          type="button"
          onClick={() => void doReplay()}
          disabled={!isConnected || replay === "sending"}
          title={isConnected ? "Replay request" : "Tunnel must be connected to replay"}
          className={`${replayLook[replay]} flex-1`}
        >
          {replay === "sending" ? (
            <>
              <Loader2 size={14} className="animate-spin" aria-hidden="true" />
              Sending...
            </>
          ) : replay === "sent" ? (
            <>
              <Check size={14} aria-hidden="true" />
              Sent!
            </>
          ) : replay === "failed" ? (
            <>
              <X size={14} aria-hidden="true" />
              Failed
            </>
          ) : (
            <>
              <Play size={14} aria-hidden="true" />
              Replay
            </>
          )}
        </button>
      </div>

      <div className="mt-5 flex gap-4 border-b border-border-light" role="tablist">
        {(["request", "response"] as const).map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={tab === t}
            onClick={() => setTab(t)}
            className={`-mb-px border-b-2 pb-2 text-[13px] font-medium transition-colors ${
              tab === t ? "border-stripe text-stripe" : "border-transparent text-text-tertiary hover:text-text-secondary"
            }`}
          >
            {t === "request" ? "Request" : "Response"}
          </button>
        ))}
      </div>

      <div className="mt-4">
        <SectionLabel>Headers</SectionLabel>
        <KeyValueTable rows={Object.entries(headers ?? {})} empty="No headers" />
      </div>
      <div className="mt-4">
        <SectionLabel>Body</SectionLabel>
        <BodyBlock text={bodyText} />
      </div>
    </DetailPanel>
  );
}

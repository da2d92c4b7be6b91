// The captured requests of one webhook, live, with a panel for one request and its cURL.
import { useNavigate } from "@tanstack/react-router";
import { ArrowRight, ChevronRight, Clock, Power, PowerOff, RefreshCw, Webhook } from "lucide-react";
import { AnimatePresence } from "motion/react";
import { useState } from "react";

import {
  BodyBlock,
  CenteredMessage,
  ClearButton,
  ConnectButton,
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
import { buttonClass, ScreenLoader } from "../components/ui";
import {
  useClearWebhookRequests,
  useConnectWebhook,
  useDisconnectWebhook,
  useLiveWebhookRequests,
  useWebhook,
  useWebhookRequestDetail,
  useWebhookRequests,
} from "../hooks/queries";
import { formatBytes, formatDate } from "../lib/format";
import { curlCommand, filterEntries, pathWithQuery, prettyBody, queryRows, shownPath } from "../lib/traffic";
import type { WebhookRequestDetail, WebhookRequestInfo } from "../lib/types";
import { isWebhookConnected, webhookTitle } from "../lib/webhooks";

const NO_REQUESTS: readonly WebhookRequestInfo[] = [];

export function WebhookInspector({ webhookId }: { webhookId: string }) {
  const navigate = useNavigate();
  const held = useWebhook(webhookId);
  const requests = useWebhookRequests(webhookId);
  const [selected, setSelected] = useState<WebhookRequestDetail | null>(null);
  const [filter, setFilter] = useState("");
  const [recording, setRecording] = useState(true);
  const { copied, copy } = useCopied();
  const readDetail = useWebhookRequestDetail();
  const clearRequests = useClearWebhookRequests();
  const connectWebhook = useConnectWebhook();
  const disconnectWebhook = useDisconnectWebhook();
  useLiveWebhookRequests(webhookId, recording);

  // Another webhook starts recording, with no request open.
  const [shownId, setShownId] = useState(webhookId);
  if (shownId !== webhookId) {
    setShownId(webhookId);
    setRecording(true);
    setSelected(null);
  }

  // Each visit waits for its own first answer of the request list.
  if (!requests.isFetchedAfterMount) return <ScreenLoader label="Loading requests" />;

  const back = () => void navigate({ to: "/webhooks" });
  const webhook = held.data;
  if (!webhook) {
    return (
      <NotFoundView
        icon={Webhook}
        title="Webhook not found"
        text="The webhook you're looking for doesn't exist or has been deleted."
        backLabel="Back to Webhooks"
        onBack={back}
      />
    );
  }

  const connected = isWebhookConnected(webhook);
  const publicUrl = webhook.publicUrl ?? "";
  const shown = filterEntries(requests.data ?? NO_REQUESTS, filter);

  const select = async (id: string) => {
    try {
      setSelected(await readDetail.mutateAsync(id));
    } catch (e) {
      console.error("Failed to load request detail:", e);
    }
  };

  const clearAll = async () => {
    try {
      await clearRequests.mutateAsync(webhookId);
      setSelected(null);
    } catch (e) {
      console.error("Failed to clear requests:", e);
    }
  };

  const connect = async () => {
    try {
      await connectWebhook.mutateAsync(webhook.id);
    } catch (e) {
      console.error("Failed to connect webhook:", e);
    }
  };

  const disconnect = async () => {
    try {
      await disconnectWebhook.mutateAsync(webhook.id);
    } catch (e) {
      console.error("Failed to disconnect webhook:", e);
    }
  };

  return (
    <div className="@container flex h-full min-h-0 flex-col">
      <InspectorHeader
        onBack={back}
        title={webhookTitle(webhook)}
        connected={connected}
        pillIcon={connected ? <Power size={11} aria-hidden="true" /> : <PowerOff size={11} aria-hidden="true" />}
        url={connected ? publicUrl : null}
        copied={copied !== null}
        onCopy={() => void copy(publicUrl, true).catch(() => {})}
        placeholder="Connect to get a public URL"
        placeholderClassName="text-[12.5px] text-text-tertiary"
        recording={recording}
        onRecordingChange={setRecording}
      >
        <ConnectButton connected={connected} onConnect={() => void connect()} onDisconnect={() => void disconnect()} />
      </InspectorHeader>

      <div className="flex min-h-0 flex-1">
        <div className="@container flex min-w-0 flex-1 flex-col">
          <InspectorToolbar filter={filter} onFilter={setFilter} count={shown.length}>
            <button type="button" title="Refresh" aria-label="Refresh" onClick={() => void requests.refetch()} className={buttonClass.icon}>
              <RefreshCw size={15} aria-hidden="true" />
            </button>
            <ClearButton label="Clear all" onClick={() => void clearAll()} />
          </InspectorToolbar>
          <div className="min-h-0 flex-1 overflow-y-auto">
            {shown.length === 0 ? (
              connected ? (
                <CenteredMessage
                  icon={Webhook}
                  title="Waiting for requests..."
                  text={`Send requests to ${publicUrl} to see them here.`}
                />
              ) : (
                <CenteredMessage
                  icon={Webhook}
                  title="Webhook Disconnected"
                  text="Connect the webhook to start capturing requests."
                />
              )
            ) : (
              <ul className="stagger-children">
                {shown.map((r) => (
                  <li key={r.id} className="border-b border-border-light">
                    <button
                      type="button"
                      onClick={() => void select(r.id)}
                      className={`flex w-full items-center gap-3 px-5 py-2.5 text-left transition-colors ${
                        selected?.id === r.id ? "bg-stripe-50" : "hover:bg-surface-2"
                      }`}
                      data-testid="webhook-request-row"
                    >
                      <MethodBadge method={r.method} />
                      <span className="min-w-0 flex-1">
                        <span className="block truncate font-mono text-[12.5px] text-text-primary">
                          {pathWithQuery(shownPath(r.path), r.queryString)}
                        </span>
                        {connected && (
                          <span className="block truncate font-mono text-[11px] text-text-tertiary">
                            {publicUrl}
                            {r.path}
                          </span>
                        )}
                      </span>
                      <RowMeta>
                        <span className="font-mono @lg:w-16">{formatBytes(r.bodySize)}</span>
                        <span className="@lg:w-28">{formatDate(r.timestamp)}</span>
                      </RowMeta>
                      <ChevronRight size={14} className="text-text-quaternary" aria-hidden="true" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </div>
        <AnimatePresence>
          {selected && (
            <WebhookRequestPanel
              key="panel"
              detail={selected}
              publicUrl={publicUrl}
              autoResponseStatus={webhook.autoResponseStatus}
              onClose={() => setSelected(null)}
            />
          )}
        </AnimatePresence>
      </div>
    </div>
  );
}

export function WebhookRequestPanel({
  detail,
  publicUrl,
  autoResponseStatus,
  onClose,
}: {
  detail: WebhookRequestDetail;
  publicUrl: string;
  autoResponseStatus: number;
  onClose: () => void;
}) {
  const { copied, copy } = useCopied();
  const target = pathWithQuery(detail.path, detail.queryString);
  const body = detail.body ?? "";

  const copyCurl = () => {
    const text = curlCommand(detail.method, publicUrl + target, detail.headers, body || null);
    void copy(text, true).catch((e) => console.error("Failed to copy cURL:", e));
  };

  return (
    <DetailPanel onClose={onClose}>
      <div className="flex items-center gap-2">
        <MethodBadge method={detail.method} />
        <span className="text-[13px] font-bold text-success">{autoResponseStatus}</span>
        <span className="text-[12px] text-text-tertiary">(auto-response)</span>
      </div>
      {publicUrl && <p className="mt-2 font-mono text-[12px] break-all text-stripe">{publicUrl + target}</p>}
      <p className="mt-1 font-mono text-[12.5px] break-all text-text-primary">{pathWithQuery(shownPath(detail.path), detail.queryString)}</p>
      <p className="mt-2 flex flex-wrap items-center gap-3 text-[12px] text-text-tertiary">
        <span className="inline-flex items-center gap-1">
          <Clock size={12} aria-hidden="true" />
          {formatDate(detail.timestamp)}
        </span>
        <span className="inline-flex items-center gap-1">
          <ArrowRight size={12} aria-hidden="true" />
          {detail.sourceIp ?? "Unknown IP"}
        </span>
      </p>
      <button type="button" onClick={copyCurl} className={`${buttonClass.outline} mt-4 w-full`}>
        <CopyIcon done={copied !== null} />
        Copy cURL
      </button>

      {detail.queryString ? (
        <div className="mt-5">
          <SectionLabel>Query Parameters</SectionLabel>
          <KeyValueTable rows={queryRows(detail.queryString)} empty="" />
        </div>
      ) : null}
      <div className="mt-5">
        <SectionLabel>Headers</SectionLabel>
        <KeyValueTable rows={Object.entries(detail.headers ?? {})} empty="No headers" />
      </div>
      <div className="mt-5">
        <SectionLabel>Body</SectionLabel>
        <BodyBlock text={body ? prettyBody(body) : ""} />
      </div>
    </DetailPanel>
  );
}

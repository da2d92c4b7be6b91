// The captured requests of one webhook, live, with a panel for one request and its cURL.
import { useNavigate } from "@tanstack/react-router";
import { ArrowRight, ChevronLeft, ChevronRight, Clock, Power, PowerOff, RefreshCw, Trash2, Webhook } from "lucide-react";
import { AnimatePresence } from "motion/react";
import { useCallback, useEffect, useState } from "react";

import {
  BackButton,
  BodyBlock,
  CenteredMessage,
  ConnectionPill,
  CopyIcon,
  DetailPanel,
  FilterBox,
  KeyValueTable,
  PublicUrl,
  RecordingSwitch,
  SectionLabel,
  splitRow,
  useCopied,
} from "../components/inspector";
import { buttonClass, ScreenLoader } from "../components/ui";
import { useEvent } from "../hooks/useEvent";
import { formatBytes, formatDate, plural } from "../lib/format";
import { webhooksApi } from "../lib/services";
import { addEntry, curlCommand, filterEntries, pathWithQuery, prettyBody, queryRows } from "../lib/traffic";
import type { WebhookInfo, WebhookRequestDetail, WebhookRequestInfo } from "../lib/types";
import { MethodBadge } from "./TunnelInspector";
import { isWebhookConnected, webhookTitle } from "./Webhooks";

const REQUEST_LIMIT = 500;

export function WebhookInspector({ webhookId }: { webhookId: string }) {
  const navigate = useNavigate();
  const [webhook, setWebhook] = useState<WebhookInfo | null>(null);
  const [requests, setRequests] = useState<readonly WebhookRequestInfo[]>([]);
  const [selected, setSelected] = useState<WebhookRequestDetail | null>(null);
  const [filter, setFilter] = useState("");
  const [recording, setRecording] = useState(true);
  const [loading, setLoading] = useState(true);
  const { copied, copy } = useCopied();

  const loadWebhook = useCallback(async () => {
    try {
      setWebhook(await webhooksApi.get(webhookId));
    } catch (e) {
      console.error("Failed to load webhook:", e);
    }
  }, [webhookId]);

  const loadRequests = useCallback(async () => {
    try {
      setRequests(await webhooksApi.requests(webhookId, REQUEST_LIMIT));
    } catch (e) {
      console.error("Failed to load requests:", e);
    } finally {
      setLoading(false);
    }
  }, [webhookId]);

  useEffect(() => {
    setRecording(true);
    setSelected(null);
    void loadWebhook();
    void loadRequests();
  }, [loadWebhook, loadRequests]);

  useEvent<WebhookRequestInfo>(`webhook:${webhookId}`, ({ payload }) => {
    if (!recording || !payload || typeof payload.id !== "string") return;
    setRequests((list) => addEntry(list, payload));
  });

  if (loading) return <ScreenLoader label="Loading requests" />;

  const back = () => void navigate({ to: "/webhooks" });
  if (!webhook) {
    return (
      <CenteredMessage
        icon={Webhook}
        accent={false}
        title="Webhook not found"
        text="The webhook you're looking for doesn't exist or has been deleted."
      >
        <button type="button" onClick={back} className={`${buttonClass.link} mt-4`}>
          <ChevronLeft size={14} aria-hidden="true" />
          Back to Webhooks
        </button>
      </CenteredMessage>
    );
  }

  const connected = isWebhookConnected(webhook);
  const publicUrl = webhook.publicUrl ?? "";
  const shown = filterEntries(requests, filter);

  const select = async (id: string) => {
    try {
      setSelected(await webhooksApi.requestDetail(id));
    } catch (e) {
      console.error("Failed to load request detail:", e);
    }
  };

  const clearAll = async () => {
    try {
      await webhooksApi.clearRequests(webhookId);
      setRequests([]);
      setSelected(null);
    } catch (e) {
      console.error("Failed to clear requests:", e);
    }
  };

  const connect = async () => {
    try {
      setWebhook(await webhooksApi.connect(webhook.id));
    } catch (e) {
      console.error("Failed to connect webhook:", e);
    }
  };

  const disconnect = async () => {
    try {
      await webhooksApi.disconnect(webhook.id);
      await loadWebhook();
    } catch (e) {
      console.error("Failed to disconnect webhook:", e);
    }
  };

  return (
    <div className="@container flex h-full min-h-0 flex-col">
      <div className={`${splitRow.grid} shrink-0 gap-x-3 border-b border-border-light bg-surface-0 px-5 py-3`}>
        <div className={splitRow.lead}>
          <BackButton onClick={back} />
        </div>
        <div className={`${splitRow.title} flex items-center gap-2`}>
          <h2 className="truncate text-[15px] font-semibold text-text-primary">{webhookTitle(webhook)}</h2>
          <ConnectionPill
            connected={connected}
            icon={connected ? <Power size={11} aria-hidden="true" /> : <PowerOff size={11} aria-hidden="true" />}
          />
        </div>
        {connected ? (
          <PublicUrl
            url={publicUrl}
            copied={copied !== null}
            onCopy={() => void copy(publicUrl, true).catch(() => {})}
            className={splitRow.below}
          />
        ) : (
          <p className={`${splitRow.below} text-[12.5px] text-text-tertiary`}>Connect to get a public URL</p>
        )}
        <div className={`${splitRow.buttons} flex shrink-0 items-center gap-2`}>
          {connected ? (
            <button
              type="button"
              onClick={() => void disconnect()}
              className="inline-flex items-center gap-1.5 rounded-lg bg-warning-bg px-3 py-1.5 text-[13px] font-medium text-warning transition-opacity hover:opacity-80"
            >
              <PowerOff size={14} aria-hidden="true" />
              Disconnect
            </button>
          ) : (
            <button
              type="button"
              onClick={() => void connect()}
              className="inline-flex items-center gap-1.5 rounded-lg bg-success-bg px-3 py-1.5 text-[13px] font-medium text-success transition-opacity hover:opacity-80"
            >
              <Power size={14} aria-hidden="true" />
              Connect
            </button>
          )}
          <RecordingSwitch recording={recording} enabled={connected} onChange={setRecording} />
        </div>
      </div>

      <div className="flex min-h-0 flex-1">
        <div className="@container flex min-w-0 flex-1 flex-col">
          <div className="flex shrink-0 items-center gap-3 border-b border-border-light px-5 py-2.5">
            <FilterBox value={filter} onChange={setFilter} />
            <span className="text-[12.5px] whitespace-nowrap text-text-tertiary" data-testid="request-count">
              {plural(shown.length, "request")}
            </span>
            <div className="ml-auto flex items-center gap-1">
              <button type="button" title="Refresh" aria-label="Refresh" onClick={() => void loadRequests()} className={buttonClass.icon}>
                <RefreshCw size={15} aria-hidden="true" />
              </button>
              <button
                type="button"
                title="Clear all"
                aria-label="Clear all"
                onClick={() => void clearAll()}
                className={`${buttonClass.icon} hover:bg-error-bg hover:text-error`}
              >
                <Trash2 size={15} aria-hidden="true" />
              </button>
            </div>
          </div>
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
                          {pathWithQuery(r.path, r.queryString)}
                        </span>
                        {connected && (
                          <span className="block truncate font-mono text-[11px] text-text-tertiary">
                            {publicUrl}
                            {r.path}
                          </span>
                        )}
                      </span>
                      <span className="hidden w-16 shrink-0 text-right font-mono text-[12px] whitespace-nowrap text-text-tertiary @md:inline">{formatBytes(r.bodySize)}</span>
                      <span className="hidden w-28 shrink-0 text-right text-[12px] whitespace-nowrap text-text-tertiary @lg:inline">{formatDate(r.timestamp)}</span>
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
      <p className="mt-1 font-mono text-[12.5px] break-all text-text-primary">{target}</p>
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

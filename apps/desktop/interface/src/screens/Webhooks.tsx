// Webhook endpoints: create, connect, disconnect, inspect and delete.
import { useNavigate } from "@tanstack/react-router";
import { Activity, Plus, Webhook } from "lucide-react";
import { useState } from "react";

import { ConfirmDialog } from "../components/ConfirmDialog";
import { CardConnectionButtons, CardDeleteButton, PublicUrl, splitRow } from "../components/inspector";
import { useToast } from "../components/Toast";
import { buttonClass, CountHeader, EmptyView, listCardClass, ScreenLoader, Spinner } from "../components/ui";
import {
  useConnectWebhook,
  useCreateWebhook,
  useDeleteWebhook,
  useDisconnectWebhook,
  useWebhookListEvents,
  useWebhooks,
} from "../hooks/queries";
import { useCopyUrl } from "../hooks/useCopyUrl";
import { failureText } from "../lib/errors";
import { formatDate, plural } from "../lib/format";
import type { WebhookInfo } from "../lib/types";
import { isWebhookConnected, webhookTitle } from "../lib/webhooks";

const NO_WEBHOOKS: WebhookInfo[] = [];

export function WebhooksScreen() {
  const navigate = useNavigate();
  const { showToast } = useToast();
  const { copied, copyUrl } = useCopyUrl<string>();
  const list = useWebhooks();
  useWebhookListEvents();
  const createWebhook = useCreateWebhook();
  const connectWebhook = useConnectWebhook();
  const disconnectWebhook = useDisconnectWebhook();
  const deleteWebhook = useDeleteWebhook();
  const [deleteTarget, setDeleteTarget] = useState<WebhookInfo | null>(null);

  // Each visit waits for its own first answer, as the list may have changed meanwhile.
  if (!list.isFetchedAfterMount) return <ScreenLoader label="Loading webhooks" />;
  const webhooks = list.data ?? NO_WEBHOOKS;
  const creating = createWebhook.isPending;
  const connectingId = connectWebhook.isPending ? connectWebhook.variables : null;
  const deletingId = deleteWebhook.isPending ? deleteWebhook.variables : null;

  const create = async () => {
    try {
      await createWebhook.mutateAsync();
      showToast("success", "Webhook created");
    } catch (e) {
      showToast("error", failureText("Failed to create webhook: ", e));
    }
  };

  const connect = async (w: WebhookInfo) => {
    try {
      await connectWebhook.mutateAsync(w.id);
      showToast("success", "Webhook connected");
    } catch (e) {
      showToast("error", failureText("Failed to connect webhook: ", e));
    }
  };

  const disconnect = async (w: WebhookInfo) => {
    try {
      await disconnectWebhook.mutateAsync(w.id);
      showToast("success", "Webhook disconnected");
    } catch (e) {
      showToast("error", failureText("Failed to disconnect webhook: ", e));
    }
  };

  const remove = async (w: WebhookInfo) => {
    try {
      await deleteWebhook.mutateAsync(w.id);
      showToast("success", `Webhook ${webhookTitle(w)} deleted`);
    } catch (e) {
      showToast("error", failureText("Failed to delete webhook: ", e));
    }
    setDeleteTarget(null);
  };

  return (
    <div className="mx-auto w-full max-w-5xl px-8 py-6">
      <CountHeader count={plural(webhooks.length, "webhook endpoint")} testId="webhook-count">
        <button type="button" onClick={() => void create()} disabled={creating} className={buttonClass.primary}>
          {creating ? <Spinner size={14} /> : <Plus size={15} aria-hidden="true" />}
          New Webhook
        </button>
      </CountHeader>

      <div className="mt-5">
        {webhooks.length === 0 ? (
          <EmptyView icon={Webhook} title="No webhooks yet" text="Create a webhook endpoint to start testing">
            <button type="button" onClick={() => void create()} disabled={creating} className={`${buttonClass.link} mt-4 disabled:opacity-50`}>
              <Plus size={14} aria-hidden="true" />
              Create Webhook
            </button>
          </EmptyView>
        ) : (
          <div className="stagger-children @container flex flex-col gap-4">
            {webhooks.map((w) => {
              const connected = isWebhookConnected(w);
              return (
                <div
                  key={w.id}
                  className={`${splitRow.grid} gap-x-4 ${listCardClass}`}
                  data-testid="webhook-card"
                >
                  <div
                    className={`${splitRow.lead} flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${
                      connected ? "bg-stripe-50 text-stripe" : "bg-surface-2 text-text-tertiary"
                    }`}
                  >
                    <Webhook size={18} aria-hidden="true" />
                  </div>
                  <div className={`${splitRow.title} flex items-center gap-2`}>
                    <span className="truncate text-[14px] font-semibold text-text-primary">{webhookTitle(w)}</span>
                    <span
                      className={`shrink-0 rounded-full px-2 py-0.5 text-[11px] font-medium ${
                        connected ? "bg-success-bg text-success" : "bg-surface-2 text-text-tertiary"
                      }`}
                    >
                      {connected ? "Connected" : "Disconnected"}
                    </span>
                  </div>
                  <div className={splitRow.below}>
                    {connected ? (
                      <PublicUrl
                        url={w.publicUrl!}
                        copied={copied === w.id}
                        onCopy={() => void copyUrl(w.publicUrl, w.id)}
                        className="mt-1 w-fit max-w-full rounded-md bg-stripe-50 pl-2"
                      />
                    ) : (
                      <p className="text-[12.5px] text-text-tertiary">Connect to get a public URL</p>
                    )}
                    <p className="mt-1 flex items-center gap-3 text-[12px] text-text-tertiary">
                      <span className="inline-flex items-center gap-1">
                        <Activity size={12} aria-hidden="true" />
                        {plural(w.requestCount, "request")}
                      </span>
                      <span>Created {formatDate(w.createdAt)}</span>
                    </p>
                  </div>
                  <div className={`${splitRow.buttons} flex shrink-0 items-center gap-2`}>
                    <CardConnectionButtons
                      connected={connected}
                      connecting={connectingId === w.id}
                      onInspect={() => void navigate({ to: "/webhooks/$webhookId/inspect", params: { webhookId: w.id } })}
                      onConnect={() => void connect(w)}
                      onDisconnect={() => void disconnect(w)}
                    />
                    <CardDeleteButton label="Delete webhook" title="Delete webhook" onClick={() => setDeleteTarget(w)} />
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </div>

      {deleteTarget && (
        <ConfirmDialog
          title="Delete Webhook"
          subtitle="This action cannot be undone"
          description={
            <>
              Are you sure you want to delete the webhook{" "}
              <span className="font-medium text-text-primary">{webhookTitle(deleteTarget)}</span>? This will permanently
              remove the webhook and all captured requests.
            </>
          }
          confirmLabel="Delete"
          variant="danger"
          busyLabel="Deleting..."
          isLoading={deletingId === deleteTarget.id}
          onClose={() => setDeleteTarget(null)}
          onConfirm={() => void remove(deleteTarget)}
        />
      )}
    </div>
  );
}

// Every query and mutation the screens use, with the cache effects of each, and the event
// subscriptions that keep the cache current.
import { useMutation, useQuery, useQueryClient, type QueryClient, type QueryKey } from "@tanstack/react-query";

import { errorText } from "../lib/errors";
import { certificateKeys, domainKeys, portKeys, settingsKeys, tunnelKeys, webhookKeys } from "../lib/queryClient";
import {
  certificatesApi,
  disableAutostart,
  domainsApi,
  enableAutostart,
  getAppVersion,
  isAutostartEnabled,
  portsApi,
  settingsApi,
  tunnelsApi,
  webhooksApi,
} from "../lib/services";
import { addEntry } from "../lib/traffic";
import type {
  CreateDomainRequest,
  CreateFavoritePortInput,
  Domain,
  FavoritePort,
  ReplayRequest,
  TunnelInfo,
  UpdateDomainRequest,
  WebhookInfo,
  WebhookRequestInfo,
} from "../lib/types";
import { NEW_WEBHOOK, WEBHOOK_REQUEST_LIMIT } from "../lib/webhooks";
import { useEvent } from "./useEvent";

// List edits: replacing or removing leaves an absent list absent; appending to an absent
// list makes a one-element list.
function append<T>(qc: QueryClient, key: QueryKey, item: T) {
  qc.setQueryData<T[]>(key, (old) => (old ? [...old, item] : [item]));
}

function replace<T>(qc: QueryClient, key: QueryKey, match: (item: T) => boolean, next: (item: T) => T) {
  qc.setQueryData<T[]>(key, (old) => old?.map((item) => (match(item) ? next(item) : item)));
}

function remove<T>(qc: QueryClient, key: QueryKey, match: (item: T) => boolean) {
  qc.setQueryData<T[]>(key, (old) => old?.filter((item) => !match(item)));
}

/** A fetch whose failure its screen only writes to the console, as `what` and the error. */
function logged<T>(what: string, fetch: () => Promise<T>) {
  return async () => {
    try {
      return await fetch();
    } catch (e) {
      console.error(what, e);
      throw e;
    }
  };
}

// The webhook and settings screens read the core anew on every visit, once: a failure stays in
// the console and the screen keeps what it held.
const EVERY_VISIT = { staleTime: 0, retry: false } as const;

// ---- queries ----

export function useDomains() {
  return useQuery({ queryKey: domainKeys.list, queryFn: domainsApi.list });
}

export function useTunnels() {
  return useQuery({ queryKey: tunnelKeys.list, queryFn: tunnelsApi.list });
}

export function useCertificates() {
  return useQuery({
    queryKey: certificateKeys.list,
    queryFn: async () => {
      await certificatesApi.init();
      return certificatesApi.list();
    },
  });
}

export function useCaTrustStatus() {
  return useQuery({ queryKey: certificateKeys.caStatus, queryFn: certificatesApi.isCaTrusted });
}

export function isValidPort(port: number): boolean {
  return Number.isInteger(port) && port > 0 && port <= 65535;
}

export function usePortInfo(port: number, enabled = true) {
  return useQuery({
    queryKey: portKeys.info(port),
    queryFn: () => portsApi.info(port),
    enabled: enabled && isValidPort(port),
    refetchInterval: 5_000,
  });
}

export function useFavoritePorts() {
  return useQuery({ queryKey: portKeys.favorites, queryFn: portsApi.favorites, refetchInterval: 5_000 });
}

// ---- domains ----

export function useCreateDomain() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (request: CreateDomainRequest) => domainsApi.create(request),
    onSuccess: (domain) => {
      append(qc, domainKeys.list, domain);
      void qc.invalidateQueries({ queryKey: domainKeys.all });
    },
  });
}

export function useUpdateDomain() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, data }: { id: string; data: UpdateDomainRequest }) => domainsApi.update(id, data),
    onSuccess: (domain) => {
      replace<Domain>(qc, domainKeys.list, (d) => d.id === domain.id, () => domain);
      void qc.invalidateQueries({ queryKey: domainKeys.all });
    },
  });
}

export function useDeleteDomain() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => domainsApi.remove(id),
    onSuccess: (_result, id) => {
      remove<Domain>(qc, domainKeys.list, (d) => d.id === id);
      void qc.invalidateQueries({ queryKey: domainKeys.all });
    },
  });
}

/** Switches a domain on or off, showing the change before the core answers. */
export function useToggleDomain() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, enabled }: { id: string; enabled: boolean }) => domainsApi.toggle(id, enabled),
    onMutate: async ({ id, enabled }) => {
      await qc.cancelQueries({ queryKey: domainKeys.list });
      const previousDomains = qc.getQueryData<Domain[]>(domainKeys.list);
      replace<Domain>(
        qc,
        domainKeys.list,
        (d) => d.id === id,
        (d) => ({ ...d, enabled, status: enabled ? "starting" : "inactive" }),
      );
      return { previousDomains };
    },
    onError: (_error, _vars, context) => {
      if (context?.previousDomains) qc.setQueryData(domainKeys.list, context.previousDomains);
    },
    onSuccess: (domain) => {
      replace<Domain>(qc, domainKeys.list, (d) => d.id === domain.id, () => domain);
    },
    onSettled: () => void qc.invalidateQueries({ queryKey: domainKeys.all }),
  });
}

// ---- tunnels ----

export function useCreateTunnel() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (domainId: string) => tunnelsApi.create(domainId),
    onSuccess: (tunnel) => {
      append(qc, tunnelKeys.list, tunnel);
      void qc.invalidateQueries({ queryKey: tunnelKeys.all });
    },
  });
}

/** Shows "connecting" at once; a failure leaves the entry in "error" until the refetch. */
export function useConnectTunnel() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (tunnelId: string) => tunnelsApi.connect(tunnelId),
    onMutate: async (tunnelId) => {
      await qc.cancelQueries({ queryKey: tunnelKeys.list });
      replace<TunnelInfo>(qc, tunnelKeys.list, (t) => t.id === tunnelId, (t) => ({ ...t, state: "connecting" }));
    },
    onError: (error, tunnelId) => {
      replace<TunnelInfo>(
        qc,
        tunnelKeys.list,
        (t) => t.id === tunnelId,
        (t) => ({ ...t, state: "error", errorMessage: errorText(error) }),
      );
    },
    onSettled: () => void qc.invalidateQueries({ queryKey: tunnelKeys.all }),
  });
}

export function useDisconnectTunnel() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (tunnelId: string) => tunnelsApi.disconnect(tunnelId),
    onSuccess: (_result, tunnelId) => {
      replace<TunnelInfo>(
        qc,
        tunnelKeys.list,
        (t) => t.id === tunnelId,
        (t) => ({ ...t, state: "disconnected", publicUrl: null }),
      );
      void qc.invalidateQueries({ queryKey: tunnelKeys.all });
    },
  });
}

export function useDeleteTunnel() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (tunnelId: string) => tunnelsApi.remove(tunnelId),
    onSuccess: (_result, tunnelId) => {
      remove<TunnelInfo>(qc, tunnelKeys.list, (t) => t.id === tunnelId);
      void qc.invalidateQueries({ queryKey: tunnelKeys.all });
    },
  });
}

/** Sends a captured request through its tunnel again; the answer is not kept. */
export function useReplayTunnelRequest() {
  return useMutation({ mutationFn: (request: ReplayRequest) => tunnelsApi.replay(request) });
}

// ---- certificates ----

export function useTrustCa() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => certificatesApi.trustCa(),
    onSuccess: () => {
      qc.setQueryData(certificateKeys.caStatus, true);
      void qc.invalidateQueries({ queryKey: certificateKeys.all });
    },
    // A failed or cancelled attempt may still have changed the trust: read it again.
    onError: () => void qc.invalidateQueries({ queryKey: certificateKeys.caStatus }),
  });
}

export function useUntrustCa() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => certificatesApi.untrustCa(),
    onSuccess: () => {
      qc.setQueryData(certificateKeys.caStatus, false);
      void qc.invalidateQueries({ queryKey: certificateKeys.all });
    },
  });
}

export function useGenerateCertificate() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (domain: string) => certificatesApi.generate(domain),
    onSuccess: () => void qc.invalidateQueries({ queryKey: certificateKeys.list }),
  });
}

export function useDeleteCertificate() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (domain: string) => certificatesApi.remove(domain),
    onSuccess: (_result, domain) => {
      remove<{ domain: string }>(qc, certificateKeys.list, (c) => c.domain === domain);
      void qc.invalidateQueries({ queryKey: certificateKeys.all });
    },
  });
}

export function useCaPath() {
  return useMutation({ mutationFn: () => certificatesApi.caPath() });
}

export function useCaCertificate() {
  return useMutation({ mutationFn: () => certificatesApi.caCertificate() });
}

export function useRevealInFinder() {
  return useMutation({ mutationFn: (path: string) => certificatesApi.revealInFinder(path) });
}

export function useSaveFile() {
  return useMutation({
    mutationFn: ({ path, content }: { path: string; content: string }) => certificatesApi.saveFile(path, content),
  });
}

// ---- ports ----

export function useKillProcessOnPort() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (port: number) => portsApi.kill(port),
    onSuccess: (_result, port) => {
      void qc.invalidateQueries({ queryKey: portKeys.info(port) });
      void qc.invalidateQueries({ queryKey: portKeys.favorites });
    },
  });
}

export function useAddFavoritePort() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (request: CreateFavoritePortInput) => portsApi.addFavorite(request),
    onSuccess: (favorite) => {
      append(qc, portKeys.favorites, favorite);
      void qc.invalidateQueries({ queryKey: portKeys.favorites });
    },
  });
}

export function useRemoveFavoritePort() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => portsApi.removeFavorite(id),
    onSuccess: (_result, id) => {
      remove<FavoritePort>(qc, portKeys.favorites, (f) => f.id === id);
      void qc.invalidateQueries({ queryKey: portKeys.favorites });
    },
  });
}

// ---- webhooks ----

export function useWebhooks() {
  return useQuery({ queryKey: webhookKeys.list, queryFn: logged("Failed to load webhooks:", webhooksApi.list), ...EVERY_VISIT });
}

/** The list follows the captures: every "webhook-request" reads it again (request counts). */
export function useWebhookListEvents() {
  const qc = useQueryClient();
  useEvent("webhook-request", () => void qc.invalidateQueries({ queryKey: webhookKeys.list }));
}

/** The webhook of `id`, or null when the core knows none. */
export function useWebhook(id: string) {
  return useQuery({
    queryKey: webhookKeys.detail(id),
    queryFn: logged("Failed to load webhook:", () => webhooksApi.get(id)),
    ...EVERY_VISIT,
  });
}

export function useWebhookRequests(webhookId: string) {
  return useQuery({
    queryKey: webhookKeys.requests(webhookId),
    queryFn: logged("Failed to load requests:", () => webhooksApi.requests(webhookId, WEBHOOK_REQUEST_LIMIT)),
    ...EVERY_VISIT,
  });
}

/**
 * Puts each live capture of `webhookId` first in its cached list, once, while `recording` is on
 * when the event arrives; the list keeps the newest WEBHOOK_REQUEST_LIMIT.
 */
export function useLiveWebhookRequests(webhookId: string, recording: boolean) {
  const qc = useQueryClient();
  useEvent<WebhookRequestInfo>(`webhook:${webhookId}`, ({ payload }) => {
    if (!recording || !payload || typeof payload.id !== "string") return;
    qc.setQueryData<readonly WebhookRequestInfo[]>(webhookKeys.requests(webhookId), (list) => addEntry(list ?? [], payload));
  });
}

/** Makes an endpoint with the fixed first answer; it comes first in the list. */
export function useCreateWebhook() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => webhooksApi.create(NEW_WEBHOOK.name, NEW_WEBHOOK.autoResponseStatus, NEW_WEBHOOK.autoResponseBody),
    onSuccess: (created) => qc.setQueryData<WebhookInfo[]>(webhookKeys.list, (old) => [created, ...(old ?? [])]),
  });
}

/** The returned record replaces the webhook in the list and is the one its inspector holds. */
export function useConnectWebhook() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => webhooksApi.connect(id),
    onSuccess: (updated, id) => {
      replace<WebhookInfo>(qc, webhookKeys.list, (w) => w.id === id, () => updated);
      qc.setQueryData(webhookKeys.detail(id), updated);
    },
  });
}

/** Settles once the list and the webhook in use have been read again. */
export function useDisconnectWebhook() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => webhooksApi.disconnect(id),
    onSuccess: (_result, id) =>
      Promise.all([
        qc.invalidateQueries({ queryKey: webhookKeys.list }),
        qc.invalidateQueries({ queryKey: webhookKeys.detail(id) }),
      ]),
  });
}

export function useDeleteWebhook() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => webhooksApi.remove(id),
    onSuccess: (_result, id) => remove<WebhookInfo>(qc, webhookKeys.list, (w) => w.id === id),
  });
}

export function useClearWebhookRequests() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (webhookId: string) => webhooksApi.clearRequests(webhookId),
    onSuccess: (_result, webhookId) => qc.setQueryData(webhookKeys.requests(webhookId), []),
  });
}

/** One captured request in full, read when it is chosen. */
export function useWebhookRequestDetail() {
  return useMutation({ mutationFn: (id: string) => webhooksApi.requestDetail(id) });
}

// ---- settings ----

export function useTunnelServerUrl() {
  return useQuery({
    queryKey: settingsKeys.tunnelServer,
    queryFn: logged("Failed to load tunnel server URL:", tunnelsApi.serverUrl),
    ...EVERY_VISIT,
  });
}

export function useAutostart() {
  return useQuery({
    queryKey: settingsKeys.autostart,
    queryFn: logged("Failed to load launch at startup:", isAutostartEnabled),
    ...EVERY_VISIT,
  });
}

export function useNotificationsEnabled() {
  return useQuery({
    queryKey: settingsKeys.notifications,
    queryFn: logged("Failed to load notifications setting:", settingsApi.notificationsEnabled),
    ...EVERY_VISIT,
  });
}

export function useDataDir() {
  return useQuery({ queryKey: settingsKeys.dataDir, queryFn: logged("Failed to load data directory:", settingsApi.dataDir), ...EVERY_VISIT });
}

export function useAppVersion() {
  return useQuery({ queryKey: settingsKeys.version, queryFn: logged("Failed to load app version:", getAppVersion), ...EVERY_VISIT });
}

/** The core's own ports; read only once `enabled` (and on refetch). */
export function usePortStatus(enabled: boolean) {
  return useQuery({
    queryKey: settingsKeys.portStatus,
    queryFn: logged("Failed to check port status:", settingsApi.checkPortStatus),
    enabled,
    ...EVERY_VISIT,
  });
}

/** The switch shows the new value once the core has made the change. */
export function useSetAutostart() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (on: boolean) => (on ? enableAutostart() : disableAutostart()),
    onSuccess: (_result, on) => qc.setQueryData(settingsKeys.autostart, on),
  });
}

export function useSetNotificationsEnabled() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (on: boolean) => settingsApi.setNotificationsEnabled(on),
    onSuccess: (_result, on) => qc.setQueryData(settingsKeys.notifications, on),
  });
}

export function useOpenDataDir() {
  return useMutation({ mutationFn: () => settingsApi.openDataDir() });
}

export function useResetApp() {
  return useMutation({ mutationFn: () => settingsApi.resetApp() });
}


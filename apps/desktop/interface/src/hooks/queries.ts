// Every query and mutation the screens use, with the cache effects of each.
import { useMutation, useQuery, useQueryClient, type QueryClient, type QueryKey } from "@tanstack/react-query";

import { errorText } from "../lib/errors";
import { certificateKeys, domainKeys, portKeys, tunnelKeys } from "../lib/queryClient";
import { certificatesApi, domainsApi, portsApi, tunnelsApi } from "../lib/services";
import type {
  CreateDomainRequest,
  CreateFavoritePortInput,
  Domain,
  FavoritePort,
  TunnelInfo,
  UpdateDomainRequest,
} from "../lib/types";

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

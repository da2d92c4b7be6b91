// The one query cache of the page and the key families of everything it holds.
import { QueryClient } from "@tanstack/react-query";

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 30_000,
        gcTime: 300_000,
        retry: 1,
        retryDelay: 1_000,
        refetchOnWindowFocus: false,
      },
      mutations: { retry: false },
    },
  });
}

export const queryClient = createQueryClient();

export const domainKeys = {
  all: ["domains"] as const,
  list: ["domains", "list"] as const,
};

export const tunnelKeys = {
  all: ["tunnels"] as const,
  list: ["tunnels", "list"] as const,
};

export const certificateKeys = {
  all: ["certificates"] as const,
  list: ["certificates", "list"] as const,
  caStatus: ["certificates", "ca-status"] as const,
};

export const portKeys = {
  all: ["ports"] as const,
  favorites: ["ports", "favorites"] as const,
  info: (port: number) => ["ports", "info", port] as const,
};

export const webhookKeys = {
  all: ["webhooks"] as const,
  list: ["webhooks", "list"] as const,
  detail: (id: string) => ["webhooks", "detail", id] as const,
  requests: (id: string) => ["webhooks", "requests", id] as const,
};

export const settingsKeys = {
  all: ["settings"] as const,
  tunnelServer: ["settings", "tunnel-server"] as const,
  autostart: ["settings", "autostart"] as const,
  notifications: ["settings", "notifications"] as const,
  dataDir: ["settings", "data-dir"] as const,
  version: ["settings", "version"] as const,
  portStatus: ["settings", "port-status"] as const,
};

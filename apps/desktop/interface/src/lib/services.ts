// Typed wrappers over every command and framework service the interface calls.
import { Channel, invoke } from "./bridge";
import type {
  CertificateInfo,
  CertPaths,
  CreateDomainRequest,
  CreateFavoritePortInput,
  Domain,
  DownloadEvent,
  FavoritePort,
  PortProcessInfo,
  PortStatus,
  ReplayRequest,
  ReplayResponse,
  SaveDialogOptions,
  TunnelInfo,
  UpdateDomainRequest,
  UpdateMetadata,
  WebhookInfo,
  WebhookRequestDetail,
  WebhookRequestInfo,
} from "./types";

// ---- framework services ----

export const getAppVersion = () => invoke<string>("plugin:app|version");

/** Opens a web, mail or telephone link in the system's default program. */
export const openExternal = (path: string) => invoke<void>("plugin:shell|open", { path });

/** The chosen path, or null when the user cancels. */
export const showSaveDialog = (options: SaveDialogOptions) =>
  invoke<string | null>("plugin:dialog|save", { options: Object.freeze({ ...options }) });

export const isAutostartEnabled = () => invoke<boolean>("plugin:autostart|is_enabled");
export const enableAutostart = () => invoke<void>("plugin:autostart|enable");
export const disableAutostart = () => invoke<void>("plugin:autostart|disable");

export const checkForUpdate = () => invoke<UpdateMetadata | null>("plugin:updater|check", {});

export async function downloadAndInstallUpdate(rid: number, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const channel = new Channel<DownloadEvent>();
  channel.onmessage = onEvent;
  try {
    await invoke<void>("plugin:updater|download_and_install", { onEvent: channel, rid });
  } finally {
    channel.close();
  }
}

export const restartApp = () => invoke<void>("plugin:process|restart");

// ---- domains ----

export const domainsApi = {
  list: () => invoke<Domain[]>("list_domains"),
  create: (request: CreateDomainRequest) => invoke<Domain>("create_domain", { request }),
  update: (id: string, request: UpdateDomainRequest) => invoke<Domain>("update_domain", { id, request }),
  remove: (id: string) => invoke<void>("delete_domain", { id }),
  toggle: (id: string, enabled: boolean) => invoke<Domain>("toggle_domain", { id, enabled }),
};

// ---- tunnels ----

export const tunnelsApi = {
  list: () => invoke<TunnelInfo[]>("list_tunnels"),
  create: (domainId: string) => invoke<TunnelInfo>("create_tunnel", { domainId }),
  connect: (tunnelId: string) => invoke<void>("connect_tunnel", { tunnelId }),
  disconnect: (tunnelId: string) => invoke<void>("disconnect_tunnel", { tunnelId }),
  remove: (tunnelId: string) => invoke<void>("delete_tunnel", { tunnelId }),
  replay: (request: ReplayRequest) => invoke<ReplayResponse>("replay_tunnel_request", { request }),
  serverUrl: () => invoke<string>("get_tunnel_server_url"),
};

// ---- certificates ----

export const certificatesApi = {
  init: () => invoke<unknown>("init_certificates"),
  list: () => invoke<CertificateInfo[]>("list_certificates"),
  isCaTrusted: () => invoke<boolean>("is_ca_trusted"),
  trustCa: () => invoke<void>("trust_ca"),
  untrustCa: () => invoke<void>("untrust_ca"),
  generate: (domain: string) => invoke<CertPaths>("generate_certificate", { domain }),
  remove: (domain: string) => invoke<void>("delete_certificate", { domain }),
  caPath: () => invoke<string>("get_ca_path"),
  caCertificate: () => invoke<string>("get_ca_certificate"),
  revealInFinder: (path: string) => invoke<void>("reveal_in_finder", { path }),
  saveFile: (path: string, content: string) => invoke<void>("save_file", { path, content }),
};

// ---- ports ----

export const portsApi = {
  info: (port: number) => invoke<PortProcessInfo | null>("get_port_info", { port }),
  kill: (port: number) => invoke<string>("kill_process_on_port", { port }),
  favorites: () => invoke<FavoritePort[]>("list_favorite_ports"),
  addFavorite: (request: CreateFavoritePortInput) => invoke<FavoritePort>("add_favorite_port", { request }),
  removeFavorite: (id: string) => invoke<void>("remove_favorite_port", { id }),
};

// ---- webhooks ----

export const webhooksApi = {
  list: () => invoke<WebhookInfo[]>("list_webhooks"),
  get: (id: string) => invoke<WebhookInfo | null>("get_webhook", { id }),
  create: (name: string | null, autoResponseStatus: number, autoResponseBody: string | null) =>
    invoke<WebhookInfo>("create_webhook", { name, autoResponseStatus, autoResponseBody }),
  remove: (id: string) => invoke<void>("delete_webhook", { id }),
  connect: (id: string) => invoke<WebhookInfo>("connect_webhook", { id }),
  disconnect: (id: string) => invoke<WebhookInfo>("disconnect_webhook", { id }),
  requests: (webhookId: string, limit: number) =>
    invoke<WebhookRequestInfo[]>("get_webhook_requests", { webhookId, limit }),
  requestDetail: (id: string) => invoke<WebhookRequestDetail | null>("get_webhook_request_detail", { id }),
  clearRequests: (webhookId: string) => invoke<number>("clear_webhook_requests", { webhookId }),
};

// ---- settings ----

export const settingsApi = {
  notificationsEnabled: () => invoke<boolean>("get_notifications_enabled"),
  setNotificationsEnabled: (enabled: boolean) => invoke<void>("set_notifications_enabled", { enabled }),
  dataDir: () => invoke<string>("get_data_dir"),
  openDataDir: () => invoke<void>("open_data_dir"),
  checkPortStatus: () => invoke<PortStatus[]>("check_port_status"),
  resetApp: () => invoke<void>("reset_app"),
};

// Records exchanged with the core, as the commands write them.

export type DomainStatus = "active" | "inactive" | "error" | "starting";

export interface Domain {
  id: string;
  name: string;
  targetHost: string;
  targetPort: number;
  targetHttps: boolean;
  enabled: boolean;
  status: DomainStatus;
  createdAt: string;
  updatedAt: string;
  // Why the status is "error" (the route could not be written); absent otherwise.
  error?: string;
}

export interface CreateDomainRequest {
  name: string;
  targetHost?: string | null;
  targetPort: number;
  targetHttps?: boolean | null;
}

export interface UpdateDomainRequest {
  name?: string | null;
  targetHost?: string | null;
  targetPort?: number | null;
  targetHttps?: boolean | null;
}

export type TunnelState = "disconnected" | "connecting" | "connected" | "reconnecting" | "error";

export interface TunnelInfo {
  id: string;
  domainId: string;
  subdomain: string;
  publicUrl: string | null;
  state: TunnelState;
  errorMessage: string | null;
  createdAt: string;
}

export interface TunnelTrafficEntry {
  id: string;
  tunnelId: string;
  timestamp: string;
  method: string;
  path: string;
  status: number | null;
  durationMs: number | null;
  requestHeaders: Record<string, string>;
  requestBody: string | null;
  responseHeaders: Record<string, string>;
  responseBody: string | null;
  requestSize: number;
  responseSize: number | null;
}

export interface ReplayRequest {
  tunnelId: string;
  method: string;
  path: string;
  headers: Record<string, string>;
  body?: string | null;
}

export interface ReplayResponse {
  status: number;
  headers: Record<string, string>;
  body: string | null;
  durationMs: number;
}

export interface CertificateInfo {
  domain: string;
  certPath: string;
  keyPath: string;
  expiresAt: string;
  isCa: boolean;
}

export interface CertPaths {
  cert_path: string;
  key_path: string;
}

export interface PortProcessInfo {
  port: number;
  pid: number;
  processName: string;
  command: string;
}

export interface FavoritePort {
  id: string;
  port: number;
  name: string | null;
  createdAt: string;
  status: PortProcessInfo | null;
}

export interface CreateFavoritePortInput {
  port: number;
  name?: string | null;
}

export interface PortStatus {
  port: number;
  name: string;
  bound: boolean;
  error: string | null;
}

export interface WebhookInfo {
  id: string;
  name: string | null;
  publicUrl: string | null;
  tunnelId: string | null;
  autoResponseStatus: number;
  autoResponseHeaders: Record<string, string>;
  autoResponseBody: string | null;
  requestCount: number;
  createdAt: string;
}

export interface WebhookRequestInfo {
  id: string;
  webhookId: string;
  timestamp: string;
  method: string;
  path: string;
  queryString: string | null;
  headers: Record<string, string>;
  bodyPreview: string | null;
  bodySize: number;
  sourceIp: string | null;
  responseStatus: number | null;
}

export interface WebhookRequestDetail extends Omit<WebhookRequestInfo, "bodyPreview"> {
  body: string | null;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

/** What "plugin:updater|check" answers for an available update. */
export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: Record<string, unknown>;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

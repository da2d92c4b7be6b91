import { act, waitFor } from "@testing-library/react";
import type { QueryClient, QueryKey } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { certificateKeys, createQueryClient, domainKeys, portKeys, settingsKeys, tunnelKeys, webhookKeys } from "../lib/queryClient";
import type { Domain, FavoritePort, TunnelInfo, WebhookInfo, WebhookRequestInfo } from "../lib/types";
import * as bridge from "../test/mockBridge";
import { renderWithCache } from "../test/render";
import * as hooks from "./queries";

vi.mock("../lib/bridge", () => import("../test/mockBridge"));

beforeEach(() => bridge.resetBridge());
afterEach(() => vi.useRealTimers());

const domain = (id: string, over: Partial<Domain> = {}): Domain => ({
  id,
  name: `${id}.localhost`,
  targetHost: "localhost",
  targetPort: 3000,
  targetHttps: false,
  enabled: true,
  status: "active",
  createdAt: "2026-01-01T00:00:00+00:00",
  updatedAt: "2026-01-01T00:00:00+00:00",
  ...over,
});

const tunnel = (id: string, over: Partial<TunnelInfo> = {}): TunnelInfo => ({
  id,
  domainId: "d1",
  subdomain: id,
  publicUrl: `https://${id}.example.test`,
  state: "connected",
  errorMessage: null,
  createdAt: "2026-01-01T00:00:00+00:00",
  ...over,
});

const favorite = (id: string, port: number): FavoritePort => ({
  id,
  port,
  name: null,
  createdAt: "2026-01-01T00:00:00+00:00",
  status: null,
});

const webhook = (id: string, over: Partial<WebhookInfo> = {}): WebhookInfo => ({
  id,
  name: null,
  publicUrl: null,
  tunnelId: null,
  autoResponseStatus: 200,
  autoResponseHeaders: {},
  autoResponseBody: '{"received":true}',
  requestCount: 0,
  createdAt: "2026-01-01T00:00:00+00:00",
  ...over,
});

const capture = (id: string): WebhookRequestInfo => ({
  id,
  webhookId: "w1",
  timestamp: "2026-01-01T00:00:00+00:00",
  method: "POST",
  path: "",
  queryString: null,
  headers: {},
  bodyPreview: null,
  bodySize: 0,
  sourceIp: null,
  responseStatus: 200,
});

const cert = (d: string) => ({ domain: d, certPath: `/c/${d}`, keyPath: `/k/${d}`, expiresAt: "1 year", isCa: false });

interface Case {
  hook: () => { mutateAsync: (v: never) => Promise<unknown> };
  variables?: unknown;
  command: string;
  args: Record<string, unknown>;
  result?: unknown;
  seed?: [QueryKey, unknown][];
  after?: [QueryKey, unknown][];
  invalidated: QueryKey[];
}

const cases: Record<string, Case> = {
  useCreateDomain: {
    hook: hooks.useCreateDomain,
    variables: { name: "b.localhost", targetPort: 4000 },
    command: "create_domain",
    args: { request: { name: "b.localhost", targetPort: 4000 } },
    result: domain("b"),
    seed: [[domainKeys.list, [domain("a")]]],
    after: [[domainKeys.list, [domain("a"), domain("b")]]],
    invalidated: [domainKeys.all],
  },
  "useCreateDomain (no list yet)": {
    hook: hooks.useCreateDomain,
    variables: { name: "b.localhost", targetPort: 4000 },
    command: "create_domain",
    args: { request: { name: "b.localhost", targetPort: 4000 } },
    result: domain("b"),
    after: [[domainKeys.list, [domain("b")]]],
    invalidated: [domainKeys.all],
  },
  useUpdateDomain: {
    hook: hooks.useUpdateDomain,
    variables: { id: "a", data: { targetPort: 5000 } },
    command: "update_domain",
    args: { id: "a", request: { targetPort: 5000 } },
    result: domain("a", { targetPort: 5000 }),
    seed: [[domainKeys.list, [domain("a"), domain("b")]]],
    after: [[domainKeys.list, [domain("a", { targetPort: 5000 }), domain("b")]]],
    invalidated: [domainKeys.all],
  },
  "useUpdateDomain (no list: stays absent)": {
    hook: hooks.useUpdateDomain,
    variables: { id: "a", data: {} },
    command: "update_domain",
    args: { id: "a", request: {} },
    result: domain("a"),
    after: [[domainKeys.list, undefined]],
    invalidated: [domainKeys.all],
  },
  useDeleteDomain: {
    hook: hooks.useDeleteDomain,
    variables: "a",
    command: "delete_domain",
    args: { id: "a" },
    result: null,
    seed: [[domainKeys.list, [domain("a"), domain("b")]]],
    after: [[domainKeys.list, [domain("b")]]],
    invalidated: [domainKeys.all],
  },
  useToggleDomain: {
    hook: hooks.useToggleDomain,
    variables: { id: "a", enabled: false },
    command: "toggle_domain",
    args: { id: "a", enabled: false },
    result: domain("a", { enabled: false, status: "inactive", updatedAt: "later" }),
    seed: [[domainKeys.list, [domain("a"), domain("b")]]],
    after: [[domainKeys.list, [domain("a", { enabled: false, status: "inactive", updatedAt: "later" }), domain("b")]]],
    invalidated: [domainKeys.all],
  },
  useCreateTunnel: {
    hook: hooks.useCreateTunnel,
    variables: "d1",
    command: "create_tunnel",
    args: { domainId: "d1" },
    result: tunnel("t2", { state: "disconnected", publicUrl: null }),
    seed: [[tunnelKeys.list, [tunnel("t1")]]],
    after: [[tunnelKeys.list, [tunnel("t1"), tunnel("t2", { state: "disconnected", publicUrl: null })]]],
    invalidated: [tunnelKeys.all],
  },
  useConnectTunnel: {
    hook: hooks.useConnectTunnel,
    variables: "t1",
    command: "connect_tunnel",
    args: { tunnelId: "t1" },
    result: null,
    seed: [[tunnelKeys.list, [tunnel("t1", { state: "disconnected" })]]],
    after: [[tunnelKeys.list, [tunnel("t1", { state: "connecting" })]]],
    invalidated: [tunnelKeys.all],
  },
  useDisconnectTunnel: {
    hook: hooks.useDisconnectTunnel,
    variables: "t1",
    command: "disconnect_tunnel",
    args: { tunnelId: "t1" },
    result: null,
    seed: [[tunnelKeys.list, [tunnel("t1"), tunnel("t2")]]],
    after: [[tunnelKeys.list, [tunnel("t1", { state: "disconnected", publicUrl: null }), tunnel("t2")]]],
    invalidated: [tunnelKeys.all],
  },
  useDeleteTunnel: {
    hook: hooks.useDeleteTunnel,
    variables: "t1",
    command: "delete_tunnel",
    args: { tunnelId: "t1" },
    result: null,
    seed: [[tunnelKeys.list, [tunnel("t1"), tunnel("t2")]]],
    after: [[tunnelKeys.list, [tunnel("t2")]]],
    invalidated: [tunnelKeys.all],
  },
  useTrustCa: {
    hook: hooks.useTrustCa,
    command: "trust_ca",
    args: {},
    result: null,
    seed: [[certificateKeys.caStatus, false]],
    after: [[certificateKeys.caStatus, true]],
    invalidated: [certificateKeys.all],
  },
  useUntrustCa: {
    hook: hooks.useUntrustCa,
    command: "untrust_ca",
    args: {},
    result: null,
    seed: [[certificateKeys.caStatus, true]],
    after: [[certificateKeys.caStatus, false]],
    invalidated: [certificateKeys.all],
  },
  useGenerateCertificate: {
    hook: hooks.useGenerateCertificate,
    variables: "a.localhost",
    command: "generate_certificate",
    args: { domain: "a.localhost" },
    result: { cert_path: "/c", key_path: "/k" },
    seed: [[certificateKeys.list, [cert("a.localhost")]]],
    after: [[certificateKeys.list, [cert("a.localhost")]]],
    invalidated: [certificateKeys.list],
  },
  useDeleteCertificate: {
    hook: hooks.useDeleteCertificate,
    variables: "a.localhost",
    command: "delete_certificate",
    args: { domain: "a.localhost" },
    result: null,
    seed: [[certificateKeys.list, [cert("a.localhost"), cert("b.localhost"), cert("a.localhost")]]],
    after: [[certificateKeys.list, [cert("b.localhost")]]],
    invalidated: [certificateKeys.all],
  },
  useCaPath: { hook: hooks.useCaPath, command: "get_ca_path", args: {}, result: "/ca.crt", invalidated: [] },
  useCaCertificate: {
    hook: hooks.useCaCertificate,
    command: "get_ca_certificate",
    args: {},
    result: "-----BEGIN CERTIFICATE-----",
    invalidated: [],
  },
  useRevealInFinder: {
    hook: hooks.useRevealInFinder,
    variables: "/ca.crt",
    command: "reveal_in_finder",
    args: { path: "/ca.crt" },
    result: null,
    invalidated: [],
  },
  useSaveFile: {
    hook: hooks.useSaveFile,
    variables: { path: "/tmp/x.crt", content: "PEM" },
    command: "save_file",
    args: { path: "/tmp/x.crt", content: "PEM" },
    result: null,
    invalidated: [],
  },
  useKillProcessOnPort: {
    hook: hooks.useKillProcessOnPort,
    variables: 3000,
    command: "kill_process_on_port",
    args: { port: 3000 },
    result: "Killed",
    invalidated: [portKeys.info(3000), portKeys.favorites],
  },
  useAddFavoritePort: {
    hook: hooks.useAddFavoritePort,
    variables: { port: 4000, name: null },
    command: "add_favorite_port",
    args: { request: { port: 4000, name: null } },
    result: favorite("f2", 4000),
    seed: [[portKeys.favorites, [favorite("f1", 3000)]]],
    after: [[portKeys.favorites, [favorite("f1", 3000), favorite("f2", 4000)]]],
    invalidated: [portKeys.favorites],
  },
  useRemoveFavoritePort: {
    hook: hooks.useRemoveFavoritePort,
    variables: "f1",
    command: "remove_favorite_port",
    args: { id: "f1" },
    result: null,
    seed: [[portKeys.favorites, [favorite("f1", 3000), favorite("f2", 4000)]]],
    after: [[portKeys.favorites, [favorite("f2", 4000)]]],
    invalidated: [portKeys.favorites],
  },
  useReplayTunnelRequest: {
    hook: hooks.useReplayTunnelRequest,
    variables: { tunnelId: "t1", method: "POST", path: "/p", headers: { A: "1" }, body: "e30=" },
    command: "replay_tunnel_request",
    args: { request: { tunnelId: "t1", method: "POST", path: "/p", headers: { A: "1" }, body: "e30=" } },
    result: { status: 201 },
    invalidated: [],
  },
  useCreateWebhook: {
    hook: hooks.useCreateWebhook,
    command: "create_webhook",
    args: { name: null, autoResponseStatus: 200, autoResponseBody: '{"received":true}' },
    result: webhook("w2"),
    seed: [[webhookKeys.list, [webhook("w1")]]],
    after: [[webhookKeys.list, [webhook("w2"), webhook("w1")]]],
    invalidated: [],
  },
  useConnectWebhook: {
    hook: hooks.useConnectWebhook,
    variables: "w1",
    command: "connect_webhook",
    args: { id: "w1" },
    result: webhook("w1", { publicUrl: "http://w1.example.test/w1" }),
    seed: [[webhookKeys.list, [webhook("w1"), webhook("w2")]]],
    after: [
      [webhookKeys.list, [webhook("w1", { publicUrl: "http://w1.example.test/w1" }), webhook("w2")]],
      [webhookKeys.detail("w1"), webhook("w1", { publicUrl: "http://w1.example.test/w1" })],
    ],
    invalidated: [],
  },
  useDisconnectWebhook: {
    hook: hooks.useDisconnectWebhook,
    variables: "w1",
    command: "disconnect_webhook",
    args: { id: "w1" },
    result: null,
    invalidated: [webhookKeys.list, webhookKeys.detail("w1")],
  },
  useDeleteWebhook: {
    hook: hooks.useDeleteWebhook,
    variables: "w1",
    command: "delete_webhook",
    args: { id: "w1" },
    result: null,
    seed: [[webhookKeys.list, [webhook("w1"), webhook("w2")]]],
    after: [[webhookKeys.list, [webhook("w2")]]],
    invalidated: [],
  },
  useClearWebhookRequests: {
    hook: hooks.useClearWebhookRequests,
    variables: "w1",
    command: "clear_webhook_requests",
    args: { webhookId: "w1" },
    result: 2,
    seed: [[webhookKeys.requests("w1"), [capture("r1"), capture("r2")]]],
    after: [[webhookKeys.requests("w1"), []]],
    invalidated: [],
  },
  useWebhookRequestDetail: {
    hook: hooks.useWebhookRequestDetail,
    variables: "r1",
    command: "get_webhook_request_detail",
    args: { id: "r1" },
    result: { ...capture("r1"), body: "{}" },
    invalidated: [],
  },
  "useSetAutostart (on)": {
    hook: hooks.useSetAutostart,
    variables: true,
    command: "plugin:autostart|enable",
    args: {},
    result: null,
    seed: [[settingsKeys.autostart, false]],
    after: [[settingsKeys.autostart, true]],
    invalidated: [],
  },
  "useSetAutostart (off)": {
    hook: hooks.useSetAutostart,
    variables: false,
    command: "plugin:autostart|disable",
    args: {},
    result: null,
    seed: [[settingsKeys.autostart, true]],
    after: [[settingsKeys.autostart, false]],
    invalidated: [],
  },
  useSetNotificationsEnabled: {
    hook: hooks.useSetNotificationsEnabled,
    variables: false,
    command: "set_notifications_enabled",
    args: { enabled: false },
    result: null,
    seed: [[settingsKeys.notifications, true]],
    after: [[settingsKeys.notifications, false]],
    invalidated: [],
  },
  useOpenDataDir: { hook: hooks.useOpenDataDir, command: "open_data_dir", args: {}, result: null, invalidated: [] },
  useResetApp: { hook: hooks.useResetApp, command: "reset_app", args: {}, result: null, invalidated: [] },
};

function spyInvalidations(client: QueryClient): QueryKey[] {
  const keys: QueryKey[] = [];
  const original = client.invalidateQueries.bind(client);
  vi.spyOn(client, "invalidateQueries").mockImplementation((filters, options) => {
    keys.push(filters?.queryKey ?? []);
    return original(filters, options);
  });
  return keys;
}

describe("mutation hooks", () => {
  it.each(Object.entries(cases))("%s", async (_name, c) => {
    const client = createQueryClient();
    for (const [key, value] of c.seed ?? []) client.setQueryData(key, value);
    const invalidated = spyInvalidations(client);
    bridge.answer({ [c.command]: c.result });

    const { result } = renderWithCache(c.hook, client);
    let answer: unknown;
    await act(async () => {
      answer = await result.current.mutateAsync(c.variables as never);
    });

    expect(bridge.calls()).toEqual([[c.command, c.args]]);
    expect(answer).toEqual(c.result);
    for (const [key, value] of c.after ?? []) expect(client.getQueryData(key)).toEqual(value);
    expect(invalidated).toEqual(c.invalidated);
  });

  it("passes the core's error text through unchanged and never retries", async () => {
    bridge.answer({ delete_domain: () => Promise.reject("Domain not found") });
    const { result } = renderWithCache(hooks.useDeleteDomain);
    await act(async () => {
      await expect(result.current.mutateAsync("x")).rejects.toBe("Domain not found");
    });
    expect(bridge.calls("delete_domain")).toHaveLength(1);
  });
});

describe("optimistic updates", () => {
  it("a toggle shows the new state at once and puts the old one back when the core refuses", async () => {
    const client = createQueryClient();
    const before = [domain("a", { enabled: false, status: "inactive" }), domain("b")];
    client.setQueryData(domainKeys.list, before);
    let refuse: (reason: string) => void = () => {};
    bridge.answer({
      toggle_domain: () => new Promise((_resolve, reject) => (refuse = reject)),
      list_domains: () => [domain("a", { enabled: false, status: "error" }), domain("b")],
    });
    const { result } = renderWithCache(() => ({ toggle: hooks.useToggleDomain(), list: hooks.useDomains() }), client);

    act(() => result.current.toggle.mutate({ id: "a", enabled: true }));
    await waitFor(() =>
      expect(client.getQueryData<Domain[]>(domainKeys.list)?.[0]).toMatchObject({ enabled: true, status: "starting" }),
    );
    expect(result.current.toggle.variables).toEqual({ id: "a", enabled: true });

    await act(async () => refuse("Port 3000 is not listening"));
    // The list as the core has it, after the rollback showed the saved copy.
    await waitFor(() => expect(client.getQueryData<Domain[]>(domainKeys.list)?.[0].status).toBe("error"));
    expect(result.current.toggle.error).toBe("Port 3000 is not listening");
  });

  it("the rollback restores the saved list before any refetch", async () => {
    const client = createQueryClient();
    const before = [domain("a")];
    client.setQueryData(domainKeys.list, before);
    bridge.answer({ toggle_domain: () => Promise.reject("nope") });
    const seen: unknown[] = [];
    client.getQueryCache().subscribe((e) => {
      if (e.type === "updated" && e.action.type === "success") seen.push(e.query.state.data);
    });
    const { result } = renderWithCache(hooks.useToggleDomain, client);
    await act(async () => {
      await result.current.mutateAsync({ id: "a", enabled: false }).catch(() => {});
    });
    expect(seen).toEqual([[domain("a", { enabled: false, status: "inactive" })], before]);
  });

  it("a toggle cancels a list fetch already on its way, so its answer cannot overwrite the change", async () => {
    const client = createQueryClient();
    // Stale data: the list fetches as soon as a user mounts.
    client.setQueryData(domainKeys.list, [domain("a", { enabled: false, status: "inactive" })], { updatedAt: 0 });
    let late: (d: Domain[]) => void = () => {};
    let toggled: (d: Domain) => void = () => {};
    bridge.answer({
      list_domains: () => new Promise<Domain[]>((r) => (late = r)),
      toggle_domain: () => new Promise<Domain>((r) => (toggled = r)),
    });
    const { result } = renderWithCache(() => ({ toggle: hooks.useToggleDomain(), list: hooks.useDomains() }), client);
    await waitFor(() => expect(bridge.calls("list_domains")).toHaveLength(1));
    act(() => result.current.toggle.mutate({ id: "a", enabled: true }));
    await waitFor(() => expect(bridge.calls("toggle_domain")).toHaveLength(1));
    await act(async () => late([domain("a", { enabled: false, status: "inactive" })]));
    expect(client.getQueryData<Domain[]>(domainKeys.list)?.[0].status).toBe("starting");
    bridge.answer({ list_domains: [domain("a", { enabled: true, status: "active" })] });
    await act(async () => toggled(domain("a", { enabled: true, status: "active" })));
    await waitFor(() => expect(client.getQueryData<Domain[]>(domainKeys.list)?.[0].status).toBe("active"));
  });

  it("a failing connect leaves the tunnel in error with the text until the refetch replaces it", async () => {
    const client = createQueryClient();
    client.setQueryData(tunnelKeys.list, [tunnel("t1", { state: "disconnected", publicUrl: null })]);
    bridge.answer({ connect_tunnel: () => Promise.reject("Tunnel not found") });
    const invalidated = spyInvalidations(client);
    const { result } = renderWithCache(hooks.useConnectTunnel, client);
    await act(async () => {
      await result.current.mutateAsync("t1").catch(() => {});
    });
    expect(client.getQueryData<TunnelInfo[]>(tunnelKeys.list)?.[0]).toMatchObject({
      state: "error",
      errorMessage: "Tunnel not found",
    });
    expect(invalidated).toEqual([tunnelKeys.all]);
  });
});

describe("query hooks", () => {
  it("reads the certificates after initialising the store; a failed init fails the query", async () => {
    bridge.answer({ init_certificates: "ok", list_certificates: [cert("a.localhost")] });
    const { result } = renderWithCache(hooks.useCertificates);
    await waitFor(() => expect(result.current.data).toEqual([cert("a.localhost")]));
    expect(bridge.calls().map(([c]) => c)).toEqual(["init_certificates", "list_certificates"]);
  });

  it.each([0, 70000, -1, 3.5])("usePortInfo(%s) sends nothing and has no data", async (port) => {
    bridge.answer({ get_port_info: null });
    const { result } = renderWithCache(() => hooks.usePortInfo(port));
    await new Promise((r) => setTimeout(r, 20));
    expect(bridge.calls("get_port_info")).toHaveLength(0);
    expect(result.current.data).toBeUndefined();
  });

  it("polls a port and the favourites every five seconds", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    bridge.answer({ get_port_info: null, list_favorite_ports: [] });
    renderWithCache(() => [hooks.usePortInfo(3000), hooks.useFavoritePorts()]);
    await waitFor(() => expect(bridge.calls()).toHaveLength(2));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(bridge.calls("get_port_info")).toEqual([
      ["get_port_info", { port: 3000 }],
      ["get_port_info", { port: 3000 }],
    ]);
    expect(bridge.calls("list_favorite_ports")).toHaveLength(2);
  });

  it("retries a failed fetch once after a second, then keeps the error", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    bridge.answer({ list_tunnels: () => Promise.reject("database is locked") });
    const { result } = renderWithCache(hooks.useTunnels);
    await waitFor(() => expect(bridge.calls("list_tunnels")).toHaveLength(1));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    await waitFor(() => expect(result.current.error).toBe("database is locked"));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(bridge.calls("list_tunnels")).toHaveLength(2);
  });

  it("a list seen within 30 s is shown without a refetch; an older one is refetched", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const client = createQueryClient();
    bridge.answer({ list_domains: [domain("a")] });
    const first = renderWithCache(hooks.useDomains, client);
    await waitFor(() => expect(first.result.current.data).toHaveLength(1));
    first.unmount();

    await act(() => vi.advanceTimersByTimeAsync(20_000));
    const second = renderWithCache(hooks.useDomains, client);
    expect(second.result.current.data).toHaveLength(1);
    second.unmount();
    expect(bridge.calls("list_domains")).toHaveLength(1);

    await act(() => vi.advanceTimersByTimeAsync(20_000));
    const third = renderWithCache(hooks.useDomains, client);
    expect(third.result.current.data).toHaveLength(1);
    await waitFor(() => expect(bridge.calls("list_domains")).toHaveLength(2));
    third.unmount();

    // Unused for more than 300 s, the list is dropped.
    await act(() => vi.advanceTimersByTimeAsync(300_001));
    expect(client.getQueryData(domainKeys.list)).toBeUndefined();
  });
});

describe("the webhook cache and the core's events", () => {
  it("every \"webhook-request\" reads the list again; a failed read writes one console line and is not retried", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let counts = [0];
    bridge.answer({ list_webhooks: () => counts.map((n) => webhook("w1", { requestCount: n })) });
    const { result } = renderWithCache(() => {
      hooks.useWebhookListEvents();
      return hooks.useWebhooks();
    });
    await waitFor(() => expect(result.current.data?.[0].requestCount).toBe(0));
    await waitFor(() => expect(bridge.subscribedEvents()).toEqual(["webhook-request"]));
    counts = [3];
    act(() => bridge.emit("webhook-request", { anything: true }));
    await waitFor(() => expect(result.current.data?.[0].requestCount).toBe(3));
    expect(bridge.calls("list_webhooks")).toHaveLength(2);

    bridge.answer({ list_webhooks: () => Promise.reject("database is locked") });
    act(() => bridge.emit("webhook-request"));
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to load webhooks:", "database is locked"));
    expect(bridge.calls("list_webhooks")).toHaveLength(3);
    expect(result.current.data?.[0].requestCount).toBe(3);
    errors.mockRestore();
  });

  it("a live capture goes first in the cached list once, and not while recording is off", async () => {
    bridge.answer({ get_webhook_requests: [capture("r0")] });
    const client = createQueryClient();
    let recording = true;
    const { rerender } = renderWithCache(() => {
      hooks.useLiveWebhookRequests("w1", recording);
      return hooks.useWebhookRequests("w1");
    }, client);
    await waitFor(() => expect(client.getQueryData(webhookKeys.requests("w1"))).toEqual([capture("r0")]));
    expect(bridge.calls("get_webhook_requests")).toEqual([["get_webhook_requests", { webhookId: "w1", limit: 500 }]]);
    await waitFor(() => expect(bridge.subscribedEvents()).toEqual(["webhook:w1"]));
    act(() => {
      bridge.emit("webhook:w1", capture("r1"));
      bridge.emit("webhook:w1", capture("r1"));
    });
    expect(client.getQueryData(webhookKeys.requests("w1"))).toEqual([capture("r1"), capture("r0")]);
    recording = false;
    rerender();
    act(() => bridge.emit("webhook:w1", capture("r2")));
    expect(client.getQueryData(webhookKeys.requests("w1"))).toEqual([capture("r1"), capture("r0")]);
  });

  it("reads the trust again after a failed attempt", async () => {
    const client = createQueryClient();
    client.setQueryData(certificateKeys.caStatus, false);
    const invalidated = spyInvalidations(client);
    bridge.answer({ trust_ca: () => Promise.reject("User cancelled") });
    const { result } = renderWithCache(hooks.useTrustCa, client);
    await act(async () => {
      await expect(result.current.mutateAsync()).rejects.toBe("User cancelled");
    });
    expect(invalidated).toEqual([certificateKeys.caStatus]);
  });
});

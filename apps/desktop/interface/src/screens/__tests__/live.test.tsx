import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { tunnelKeys } from "../../lib/queryClient";
import type { TunnelInfo, TunnelTrafficEntry, WebhookInfo, WebhookRequestInfo } from "../../lib/types";
import * as bridge from "../../test/mockBridge";
import { renderApp } from "../../test/render";
import { announceErrors } from "../Tunnels";

vi.mock("../../lib/bridge", () => import("../../test/mockBridge"));

beforeEach(() => {
  bridge.resetBridge();
  localStorage.setItem("pondwisp_onboarding_completed", "true");
  bridge.answer({ "plugin:event|listen": 1, "plugin:event|unlisten": null });
});

const tunnel = (over: Partial<TunnelInfo> = {}): TunnelInfo => ({
  id: "t1",
  domainId: "d1",
  subdomain: "shop-x1",
  publicUrl: "http://shop-x1.tunnel.localhost:9000",
  state: "connected",
  errorMessage: null,
  createdAt: "",
  ...over,
});

const domains = [
  { id: "d1", name: "shop.localhost", targetHost: "localhost", targetPort: 3000, targetHttps: false, enabled: true, status: "active", createdAt: "", updatedAt: "" },
];

const traffic = (id: string, over: Partial<TunnelTrafficEntry> = {}): TunnelTrafficEntry => ({
  id,
  tunnelId: "t1",
  timestamp: "2026-12-16T15:00:00+00:00",
  method: "GET",
  path: `/p/${id}`,
  status: 200,
  durationMs: 12,
  requestHeaders: { Accept: "*/*" },
  requestBody: null,
  responseHeaders: {},
  responseBody: null,
  requestSize: 0,
  responseSize: 5,
  ...over,
});

describe("tunnel errors", () => {
  it("announces each entry into the error state once", () => {
    const announce = vi.fn();
    const seen = new Set<string>();
    const broken = [tunnel({ state: "error", errorMessage: "refused", publicUrl: null })];
    announceErrors(broken, seen, announce);
    announceErrors(broken, seen, announce);
    expect(announce).toHaveBeenCalledTimes(1);
    announceErrors([tunnel()], seen, announce);
    announceErrors(broken, seen, announce);
    expect(announce).toHaveBeenCalledTimes(2);
    expect(announce).toHaveBeenCalledWith("Tunnel error: refused");
    announceErrors([tunnel({ state: "error", errorMessage: null })], new Set(), announce);
    expect(announce).toHaveBeenCalledTimes(2);
  });

  it("offers only domains without a tunnel", async () => {
    bridge.answer({ list_tunnels: [tunnel()], list_domains: domains });
    renderApp("/tunnels");
    await userEvent.click(await screen.findByRole("button", { name: /New Tunnel/ }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("All domains already have tunnels")).toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "Create Tunnel" })).toBeNull();
  });
});

describe("tunnel inspector", () => {
  it("shows not found until the list holds the id, then live traffic for this tunnel only", async () => {
    let list: TunnelInfo[] = [];
    bridge.answer({ list_tunnels: () => list, list_domains: domains });
    const { client } = renderApp("/tunnels/t1/inspect");
    expect(await screen.findByText("Tunnel not found")).toBeInTheDocument();
    list = [tunnel()];
    await act(async () => client.invalidateQueries({ queryKey: tunnelKeys.all }));
    expect(await screen.findByText("Waiting for requests...")).toBeInTheDocument();
    await waitFor(() => expect(bridge.subscribedEvents()).toContain("tunnel-traffic"));

    act(() => {
      bridge.emit("tunnel-traffic", traffic("a"));
      bridge.emit("tunnel-traffic", traffic("a"));
      bridge.emit("tunnel-traffic", traffic("other", { tunnelId: "t2" }));
      bridge.emit("tunnel-traffic", traffic("b", { method: "POST", status: null, durationMs: 0 }));
    });
    const rows = screen.getAllByTestId("traffic-row");
    expect(rows.map((r) => within(r).getByText(/^\/p\//).textContent)).toEqual(["/p/b", "/p/a"]);
    expect(rows[0]).toHaveTextContent("-");
    expect(screen.getByTestId("request-count")).toHaveTextContent("2 requests");

    await userEvent.click(screen.getByRole("switch", { name: /Recording/ }));
    act(() => bridge.emit("tunnel-traffic", traffic("c")));
    await userEvent.click(screen.getByRole("switch", { name: /Paused/ }));
    expect(screen.getAllByTestId("traffic-row")).toHaveLength(2);

    await userEvent.type(screen.getByPlaceholderText("Filter requests..."), "post");
    expect(screen.getByTestId("request-count")).toHaveTextContent("1 request");
  });

  it("renders a hostile path and header as text", async () => {
    bridge.answer({ list_tunnels: [tunnel()], list_domains: domains });
    renderApp("/tunnels/t1/inspect");
    await screen.findByText("Waiting for requests...");
    await waitFor(() => expect(bridge.subscribedEvents()).toContain("tunnel-traffic"));
    act(() =>
      bridge.emit("tunnel-traffic", traffic("x", { path: "/<img src=x onerror=alert(1)>", requestHeaders: { "X-A": "<b>bold</b>" } })),
    );
    await userEvent.click(screen.getByTestId("traffic-row"));
    expect(document.querySelector("img[src=x]")).toBeNull();
    expect(screen.getByText("<b>bold</b>")).toBeInTheDocument();
  });
});

describe("webhooks", () => {
  const webhook = (over: Partial<WebhookInfo> = {}): WebhookInfo => ({
    id: "wh-abc123",
    name: null,
    publicUrl: "http://wh-abc123.tunnel.localhost:9000/wh-abc123",
    tunnelId: "t9",
    autoResponseStatus: 200,
    autoResponseHeaders: {},
    autoResponseBody: '{"received":true}',
    requestCount: 1,
    createdAt: "2026-12-16T15:00:00+00:00",
    ...over,
  });

  it("creates with the fixed arguments and names a nameless webhook by its id", async () => {
    let list: WebhookInfo[] = [];
    bridge.answer({
      list_webhooks: () => list,
      create_webhook: () => {
        list = [webhook()];
        return list[0];
      },
      delete_webhook: null,
    });
    renderApp("/webhooks");
    await userEvent.click(await screen.findByRole("button", { name: /Create Webhook/ }));
    expect(await screen.findByText("Webhook created")).toBeInTheDocument();
    expect(bridge.calls("create_webhook")[0][1]).toEqual({ name: null, autoResponseStatus: 200, autoResponseBody: '{"received":true}' });
    expect(screen.getByTestId("webhook-count")).toHaveTextContent("1 webhook endpoint");
    expect(within(screen.getByTestId("webhook-card")).getByText("wh-abc123")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Delete webhook" }));
    await userEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: /Delete/ }));
    expect(await screen.findByText((_, el) => el?.textContent === "Webhook wh-abc123 deleted" && el.tagName === "P")).toBeInTheDocument();
  });

  it("adds live requests once and keeps them out while paused", async () => {
    const req = (id: string): WebhookRequestInfo => ({
      id,
      webhookId: "wh-abc123",
      timestamp: "2026-12-16T15:00:00+00:00",
      method: "POST",
      path: "/wh-abc123",
      queryString: id === "r1" ? "a=1" : null,
      headers: {},
      bodyPreview: null,
      bodySize: 17,
      sourceIp: null,
      responseStatus: 200,
    });
    bridge.answer({ get_webhook: webhook(), get_webhook_requests: [] });
    renderApp("/webhooks/wh-abc123/inspect");
    expect(await screen.findByText("Waiting for requests...")).toBeInTheDocument();
    await waitFor(() => expect(bridge.subscribedEvents()).toContain("webhook:wh-abc123"));
    act(() => {
      bridge.emit("webhook:wh-abc123", req("r1"));
      bridge.emit("webhook:wh-abc123", req("r1"));
    });
    expect(screen.getAllByTestId("webhook-request-row")).toHaveLength(1);
    expect(screen.getByText("/wh-abc123?a=1")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("switch", { name: /Recording/ }));
    act(() => bridge.emit("webhook:wh-abc123", req("r2")));
    expect(screen.getAllByTestId("webhook-request-row")).toHaveLength(1);
  });
});

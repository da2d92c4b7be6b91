import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { tunnelKeys } from "./lib/queryClient";
import * as bridge from "./test/mockBridge";
import { renderApp } from "./test/render";

vi.mock("./lib/bridge", () => import("./test/mockBridge"));

beforeEach(() => {
  bridge.resetBridge();
  bridge.answer({
    list_domains: [],
    list_favorite_ports: [],
    init_certificates: true,
    list_certificates: [],
    is_ca_trusted: false,
    list_tunnels: [],
    list_webhooks: [],
    get_webhook: null,
    get_webhook_requests: [],
    "plugin:event|listen": 1,
    "plugin:event|unlisten": null,
  });
  localStorage.setItem("pondwisp_onboarding_completed", "true");
});

const header = () => screen.getByRole("banner");

describe("interface shell", () => {
  it.each([
    ["/", "Dashboard", "Welcome to PondWisp"],
    ["/domains", "Domains", "No domains yet"],
    ["/tunnels", "Tunnels", "No tunnels configured"],
    ["/webhooks", "Webhooks", "No webhooks yet"],
    ["/ports", "Ports", "No favorite ports"],
    ["/certificates", "Certificates", "No domain certificates"],
    ["/settings", "Settings", "General"],
    ["/tunnels/t-1/inspect", "PondWisp", "Tunnel not found"],
    ["/webhooks/wh-abc123/inspect", "PondWisp", "Webhook not found"],
  ])("%s reads %s in the header and shows its screen", async (path, title, marker) => {
    renderApp(path);
    expect(within(await screen.findByRole("banner")).getByRole("heading", { level: 1 })).toHaveTextContent(title);
    expect(await screen.findByText(marker, { selector: "h2, h3, p" })).toBeInTheDocument();
  });

  it("shows Not Found for a path no route matches, inside the frame", async () => {
    renderApp("/nowhere");
    expect(await screen.findByText("Not Found")).toBeInTheDocument();
    expect(within(header()).getByRole("heading")).toHaveTextContent("PondWisp");
    expect(screen.getByRole("navigation", { name: "Main" })).toBeInTheDocument();
  });

  it("shows the version from the core once, and nothing before it arrives", async () => {
    let release: (v: string) => void = () => {};
    bridge.answer({ "plugin:app|version": () => new Promise<string>((r) => (release = r)) });
    renderApp("/");
    await screen.findByRole("navigation", { name: "Main" });
    expect(screen.queryByTestId("app-version")).toBeNull();
    await act(async () => release("0.1.30"));
    expect(screen.getByTestId("app-version")).toHaveTextContent("v0.1.30");
    await userEvent.click(screen.getByRole("link", { name: "Ports" }));
    expect(bridge.calls("plugin:app|version")).toHaveLength(1);
  });

  it("keeps the version blank when the core cannot answer", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.answer({ "plugin:app|version": () => Promise.reject("no version") });
    renderApp("/");
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to get app version:", "no version"));
    expect(screen.queryByTestId("app-version")).toBeNull();
    error.mockRestore();
  });

  it("lists the seven items in order and marks only the exact path", async () => {
    const { router } = renderApp("/");
    const nav = await screen.findByRole("navigation", { name: "Main" });
    const links = within(nav).getAllByRole("link");
    expect(links.map((l) => l.textContent)).toEqual([
      "Dashboard",
      "Domains",
      "Tunnels",
      "Webhooks",
      "Ports",
      "Certificates",
      "Settings",
    ]);
    expect(links.map((l) => l.getAttribute("href"))).toEqual([
      "/",
      "/domains",
      "/tunnels",
      "/webhooks",
      "/ports",
      "/certificates",
      "/settings",
    ]);

    await userEvent.click(within(nav).getByRole("link", { name: "Tunnels" }));
    await waitFor(() => expect(within(header()).getByRole("heading")).toHaveTextContent("Tunnels"));
    expect(within(nav).getByRole("link", { current: "page" })).toHaveTextContent("Tunnels");
    expect(screen.getAllByTestId("nav-highlight")).toHaveLength(1);

    await act(() => router.navigate({ to: "/tunnels/$tunnelId/inspect", params: { tunnelId: "t-1" } }));
    expect(within(nav).queryByRole("link", { current: "page" })).toBeNull();
    expect(screen.queryByTestId("nav-highlight")).toBeNull();
  });

  it("subscribes for the frame's life; a tunnel state change marks the tunnel list stale", async () => {
    const { client, unmount } = renderApp("/");
    await waitFor(() => expect(bridge.subscribedEvents()).toEqual(["domain-status-changed", "tunnel-state-changed"]));
    client.setQueryData(tunnelKeys.list, []);
    expect(client.getQueryState(tunnelKeys.list)?.isInvalidated).toBe(false);

    act(() => bridge.emit("tunnel-state-changed", { tunnelId: "t-1", state: "connected" }));
    expect(client.getQueryState(tunnelKeys.list)?.isInvalidated).toBe(true);
    // No screen shows tunnels, so nothing was fetched.
    expect(bridge.calls("list_tunnels")).toHaveLength(0);

    unmount();
    await waitFor(() => expect(bridge.subscribedEvents()).toEqual([]));
  });
});

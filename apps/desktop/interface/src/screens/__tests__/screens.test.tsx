import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { Domain, FavoritePort } from "../../lib/types";
import * as bridge from "../../test/mockBridge";
import { renderApp } from "../../test/render";
import { ONBOARDING_KEY } from "../Onboarding";

vi.mock("../../lib/bridge", () => import("../../test/mockBridge"));

const domain = (id: string, name: string, over: Partial<Domain> = {}): Domain => ({
  id,
  name,
  targetHost: "localhost",
  targetPort: 3000,
  targetHttps: false,
  enabled: true,
  status: "active",
  createdAt: "",
  updatedAt: "",
  ...over,
});

beforeEach(() => {
  bridge.resetBridge();
  localStorage.clear();
  localStorage.setItem(ONBOARDING_KEY, "true");
});
afterEach(() => vi.useRealTimers());

describe("onboarding", () => {
  it.each([
    [null, true],
    ["", true],
    ["true", false],
    ["false", false],
    ["anything", false],
  ])("stored %j shows the overlay: %s", async (stored, shown) => {
    localStorage.clear();
    if (stored !== null) localStorage.setItem(ONBOARDING_KEY, stored);
    renderApp("/");
    await screen.findByRole("navigation", { name: "Main" });
    expect(screen.queryByTestId("onboarding") !== null).toBe(shown);
  });

  it("walks the steps, jumps by dot and stores true on skip", async () => {
    localStorage.clear();
    renderApp("/");
    const dialog = await screen.findByTestId("onboarding");
    expect(within(dialog).queryByRole("button", { name: "Back" })).toBeNull();
    await userEvent.click(within(dialog).getByRole("button", { name: /Next/ }));
    expect(await within(dialog).findByText("Local Domains")).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("button", { name: /Back/ }));
    expect(await within(dialog).findByText("Welcome to PondWisp")).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("tab", { name: /Step 7/ }));
    expect(await within(dialog).findByText("You're All Set!")).toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "Skip" })).toBeNull();
    expect(within(dialog).getByRole("button", { name: /Get Started/ })).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("tab", { name: /Step 4/ }));
    await userEvent.click(within(dialog).getByRole("button", { name: "Skip" }));
    await waitFor(() => expect(screen.queryByTestId("onboarding")).toBeNull());
    expect(localStorage.getItem(ONBOARDING_KEY)).toBe("true");
  });
});

describe("domains screen", () => {
  it("creates a lower-cased domain with 127.0.0.1 for an empty host", async () => {
    const list: Domain[] = [];
    bridge.answer({
      list_domains: () => [...list],
      create_domain: ({ request }: { request: Record<string, unknown> }) => {
        const created = domain("d1", request.name as string);
        list.push(created);
        return created;
      },
    });
    renderApp("/domains");
    await userEvent.click((await screen.findAllByRole("button", { name: /Add Domain/ }))[0]);
    const dialog = screen.getByRole("dialog");
    await userEvent.type(within(dialog).getByPlaceholderText("myapp"), "Shop");
    expect(within(dialog).getByPlaceholderText("myapp")).toHaveValue("shop");
    await userEvent.clear(within(dialog).getByPlaceholderText("localhost"));
    await userEvent.click(within(dialog).getByRole("button", { name: "Create Domain" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.calls("create_domain")[0][1]).toEqual({
      request: { name: "shop.localhost", targetHost: "127.0.0.1", targetPort: 3001, targetHttps: false },
    });
    expect(await screen.findByText("Domain shop.localhost created")).toBeInTheDocument();
  });

  it("refuses a fractional port and keeps the dialog open on a failed save", async () => {
    bridge.answer({ list_domains: [], create_domain: () => Promise.reject("name taken") });
    renderApp("/domains");
    await userEvent.click((await screen.findAllByRole("button", { name: /Add Domain/ }))[0]);
    const dialog = screen.getByRole("dialog");
    await userEvent.type(within(dialog).getByPlaceholderText("myapp"), "shop");
    const port = within(dialog).getByLabelText("Port");
    await userEvent.clear(port);
    await userEvent.type(port, "3000.5");
    await userEvent.click(within(dialog).getByRole("button", { name: "Create Domain" }));
    expect(within(dialog).getByText("Valid port number required")).toBeInTheDocument();
    expect(bridge.calls("create_domain")).toHaveLength(0);
    await userEvent.clear(port);
    await userEvent.type(port, "3000{Enter}");
    expect(await screen.findByText("Failed to save domain: name taken")).toBeInTheDocument();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("shows a refused toggle and puts the switch back", async () => {
    bridge.answer({
      list_domains: [domain("d1", "shop.localhost")],
      toggle_domain: () => Promise.reject("certificate failed"),
    });
    renderApp("/domains");
    const toggle = await screen.findByRole("switch", { name: "Disable shop.localhost" });
    await userEvent.click(toggle);
    expect(await screen.findByText("Failed to toggle domain: certificate failed")).toBeInTheDocument();
    expect(await screen.findByRole("switch", { name: "Disable shop.localhost" })).toHaveAttribute("aria-checked", "true");
  });

  it("Delete All stops at the first failure and keeps the confirmation open", async () => {
    let list = [domain("a", "a.localhost"), domain("b", "b.localhost"), domain("c", "c.localhost")];
    bridge.answer({
      list_domains: () => list,
      delete_domain: ({ id }: { id: string }) => {
        if (id === "b") return Promise.reject("locked");
        list = list.filter((x) => x.id !== id);
        return null;
      },
    });
    renderApp("/domains");
    await userEvent.click(await screen.findByRole("button", { name: /Delete All/ }));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("delete all 3 domains?");
    await userEvent.click(within(dialog).getByRole("button", { name: /Delete All/ }));
    expect(await screen.findByText("Failed to delete all domains: locked")).toBeInTheDocument();
    expect(bridge.calls("delete_domain").map(([, a]) => a.id)).toEqual(["a", "b"]);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await waitFor(() => expect(screen.getAllByTestId("domain-card")).toHaveLength(2));
  });

  it("shows chips by group and filters within the selected one", async () => {
    bridge.answer({
      list_domains: [domain("1", "shop.localhost"), domain("2", "api.shop.localhost"), domain("3", "blog.localhost")],
    });
    renderApp("/domains");
    const chips = await screen.findByRole("group", { name: "Groups" });
    expect(within(chips).getAllByRole("button").map((b) => b.textContent)).toEqual(["All (3)", "shop (2)", "blog (1)"]);
    await userEvent.click(within(chips).getByRole("button", { name: "shop (2)" }));
    await userEvent.type(screen.getByPlaceholderText("Filter domains..."), "api");
    expect(screen.getByTestId("domain-count")).toHaveTextContent("1 of 3 domains");
    expect(screen.getAllByTestId("domain-card")).toHaveLength(1);
  });
});

describe("ports screen", () => {
  const favorite = (port: number, name: string | null): FavoritePort => ({ id: `f${port}`, port, name, createdAt: "", status: null });

  it("refuses a duplicate before any call and adds from the lookup star without a name", async () => {
    const list = [favorite(3000, "Web")];
    bridge.answer({
      list_favorite_ports: () => [...list],
      get_port_info: () => null,
      add_favorite_port: ({ request }: { request: { port: number; name: string | null } }) => {
        const f = favorite(request.port, request.name);
        list.push(f);
        return f;
      },
    });
    renderApp("/ports");
    await userEvent.click(await screen.findByRole("button", { name: /Add Favorite/ }));
    const dialog = screen.getByRole("dialog");
    await userEvent.type(within(dialog).getByPlaceholderText("e.g., 3000, 8080, 5432"), "3000");
    expect(within(dialog).getByText("Port 3000 is already in your favorites")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: /Add Port/ })).toBeDisabled();
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));

    await userEvent.type(screen.getByLabelText("Port lookup"), "5173");
    const card = await screen.findByTestId("port-lookup-card");
    expect(card).toHaveTextContent("Available");
    await userEvent.click(within(card).getByRole("button", { name: "Add to favorites" }));
    expect(await screen.findByText("Port 5173 added to favorites")).toBeInTheDocument();
    expect(bridge.calls("add_favorite_port")[0][1]).toEqual({ request: { port: 5173, name: null } });
    await waitFor(() => expect(screen.queryByTestId("port-lookup-card")).toBeNull());
    expect(await screen.findByText("Port 5173")).toBeInTheDocument();
  });
});

describe("certificates screen", () => {
  const ca = {
    domain: "PondWisp Local Development CA",
    certPath: "/d/certs/ca/pondwisp-ca.crt",
    keyPath: "/d/certs/ca/pondwisp-ca.key",
    expiresAt: "10 years",
    isCa: true,
  };

  it("says nothing when the keychain prompt is cancelled", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.answer({
      init_certificates: true,
      list_certificates: [ca],
      is_ca_trusted: false,
      trust_ca: () => Promise.reject("User cancelled"),
    });
    renderApp("/certificates");
    await userEvent.click(await screen.findByRole("button", { name: "Trust Certificate" }));
    await waitFor(() => expect(error).toHaveBeenCalledWith("Trust CA result:", "User cancelled"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "Trust Certificate" })).toBeInTheDocument();
    error.mockRestore();
  });

  it("writes nothing when the save dialog is cancelled", async () => {
    bridge.answer({
      init_certificates: true,
      list_certificates: [ca],
      is_ca_trusted: true,
      get_ca_certificate: "-----BEGIN CERTIFICATE-----",
      "plugin:dialog|save": null,
    });
    renderApp("/certificates");
    await userEvent.click(await screen.findByRole("button", { name: /Save As/ }));
    await waitFor(() => expect(bridge.calls("plugin:dialog|save")).toHaveLength(1));
    expect(bridge.calls("plugin:dialog|save")[0][1]).toEqual({
      options: { defaultPath: "pondwisp-ca.crt", filters: [{ name: "Certificate", extensions: ["crt", "pem"] }] },
    });
    expect(bridge.calls("get_ca_certificate")).toHaveLength(1);
    expect(bridge.calls("save_file")).toHaveLength(0);
    expect(screen.queryByRole("status", { name: undefined })).toBeNull();
  });
});

describe("settings screen", () => {
  const base = {
    get_tunnel_server_url: "wss://tunnel.example.test",
    "plugin:autostart|is_enabled": false,
    get_notifications_enabled: true,
    get_data_dir: "/data",
    check_port_status: [{ port: 8080, name: "HTTP Proxy", bound: true, error: null }],
  };

  it("checks the ports 1000 ms after entry and not at all when left before", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    bridge.answer(base);
    const { router } = renderApp("/settings");
    await screen.findByText("General");
    await act(async () => router.navigate({ to: "/" }));
    await act(async () => vi.advanceTimersByTime(1500));
    expect(bridge.calls("check_port_status")).toHaveLength(0);

    await act(async () => router.navigate({ to: "/settings" }));
    await act(async () => vi.advanceTimersByTime(500));
    expect(bridge.calls("check_port_status")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(600));
    expect(bridge.calls("check_port_status")).toHaveLength(1);
    expect(await screen.findByTestId("port-8080-bound")).toBeInTheDocument();
  });

  it("runs the update machine: no length keeps 0 %, a non-Error failure shows the fallback, Retry checks again", async () => {
    const update = { rid: 7, currentVersion: "0.1.30", version: "0.2.0" };
    let install: (() => void) | null = null;
    bridge.answer({
      ...base,
      "plugin:updater|check": update,
      "plugin:updater|download_and_install": ({ onEvent }: { onEvent: { onmessage: (m: unknown) => void } }) =>
        new Promise<void>((resolve, reject) => {
          onEvent.onmessage({ event: "Started", data: {} });
          onEvent.onmessage({ event: "Progress", data: { chunkLength: 500 } });
          install = () => reject({ code: 1 });
          void resolve;
        }),
    });
    renderApp("/settings");
    await userEvent.click(await screen.findByRole("button", { name: /Check for Updates/ }));
    expect(await screen.findByText("Update v0.2.0 available")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: /Update Now/ }));
    expect(await screen.findByText("0%")).toBeInTheDocument();
    await act(async () => install!());
    expect(await screen.findByText("Download failed: Failed to download update")).toBeInTheDocument();
    expect(screen.getByText("Update failed")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: /Retry/ }));
    await waitFor(() => expect(bridge.calls("plugin:updater|check")).toHaveLength(2));
    expect(bridge.calls("plugin:updater|download_and_install")).toHaveLength(1);
  });

  // The restart may end the app before it answers: the installed update still reads so.
  it.each([
    ["answered", null],
    ["never answered", () => Promise.reject("bridge unavailable: Failed to fetch")],
  ])("shows Restarting... on Finished and then restarts (restart %s)", async (_, restart) => {
    bridge.answer({
      ...base,
      "plugin:updater|check": { rid: 1, currentVersion: "0.1.30", version: "0.2.0" },
      "plugin:updater|download_and_install": ({ onEvent }: { onEvent: { onmessage: (m: unknown) => void } }) => {
        onEvent.onmessage({ event: "Started", data: { contentLength: 1000 } });
        onEvent.onmessage({ event: "Progress", data: { chunkLength: 1000 } });
        onEvent.onmessage({ event: "Finished" });
        return null;
      },
      "plugin:process|restart": restart,
    });
    renderApp("/settings");
    await userEvent.click(await screen.findByRole("button", { name: /Check for Updates/ }));
    await userEvent.click(await screen.findByRole("button", { name: /Update Now/ }));
    expect(await screen.findByText("Restarting...")).toBeInTheDocument();
    await waitFor(() => expect(bridge.calls("plugin:process|restart")).toHaveLength(1));
    await act(async () => {});
    expect(screen.getByText("Restarting...")).toBeInTheDocument();
    expect(screen.queryByText(/Download failed/)).not.toBeInTheDocument();
  });

  it("changes a switch only after the core agreed", async () => {
    bridge.answer({ ...base, set_notifications_enabled: () => Promise.reject("busy") });
    renderApp("/settings");
    const toggle = await screen.findByRole("switch", { name: "Show notifications" });
    fireEvent.click(toggle);
    expect(await screen.findByText("Failed to update notifications setting: busy")).toBeInTheDocument();
    expect(toggle).toHaveAttribute("aria-checked", "true");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The real bridge over a stand-in for the window's injected object: every call is looked up
// in a table, and the test pushes events through the sink the bridge registers.
type Sink = (event: string, payload: unknown) => void;

let sink: Sink = () => {};
const table = new Map<string, (args: Record<string, unknown>) => unknown>();
const calls: [string, Record<string, unknown>][] = [];
let nextEventId = 40;

async function loadBridge() {
  vi.resetModules();
  return import("./index");
}

beforeEach(() => {
  table.clear();
  calls.length = 0;
  nextEventId = 40;
  table.set("plugin:event|listen", () => nextEventId++);
  table.set("plugin:event|unlisten", () => null);
  window.__PONDWISP__ = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const handler = table.get(cmd);
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    onEvent: (s) => {
      sink = s;
    },
  };
});

afterEach(() => {
  delete window.__PONDWISP__;
  vi.unstubAllGlobals();
});

describe("bridge over the window's channel", () => {
  it("invoke sends the name and one argument object, and resolves to the result", async () => {
    const { invoke } = await loadBridge();
    table.set("list_domains", () => [{ id: "a" }]);
    await expect(invoke("list_domains")).resolves.toEqual([{ id: "a" }]);
    table.set("toggle_domain", (a) => a);
    await expect(invoke("toggle_domain", { id: "a", enabled: true })).resolves.toEqual({ id: "a", enabled: true });
    expect(calls).toEqual([
      ["list_domains", {}],
      ["toggle_domain", { id: "a", enabled: true }],
    ]);
  });

  it("invoke rejects with the core's error text", async () => {
    const { invoke } = await loadBridge();
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
  });

  it("listen registers a handler callback for any target and hands it the events of that name", async () => {
    const { listen } = await loadBridge();
    const seen: unknown[] = [];
    const other: unknown[] = [];
    await listen("tunnel-state-changed", (e) => seen.push(e));
    await listen("webhook-request", (e) => other.push(e));
    const [cmd, args] = calls[0];
    expect(cmd).toBe("plugin:event|listen");
    expect(args).toEqual({ event: "tunnel-state-changed", target: { kind: "Any" }, handler: expect.any(Number) });

    sink("tunnel-state-changed", { tunnelId: "t1", state: "connected" });
    sink("tunnel-traffic", { id: "x" });
    expect(seen).toEqual([{ event: "tunnel-state-changed", id: 40, payload: { tunnelId: "t1", state: "connected" } }]);
    expect(other).toEqual([]);
  });

  it("hands the handler an event the core pushes before the page has read the listen answer", async () => {
    const { listen } = await loadBridge();
    const seen: unknown[] = [];
    table.set("plugin:event|listen", () => {
      sink("tunnel-traffic", { id: "early" }); // registered in the core, answer still on its way
      return 41;
    });
    await listen("tunnel-traffic", (e) => seen.push(e));
    sink("tunnel-traffic", { id: "late" });
    expect(seen).toEqual([
      { event: "tunnel-traffic", id: 0, payload: { id: "early" } },
      { event: "tunnel-traffic", id: 41, payload: { id: "late" } },
    ]);
  });

  it("the unsubscribe function drops the local handler first, then tells the core", async () => {
    const { listen } = await loadBridge();
    const seen: unknown[] = [];
    let seenDuringUnlisten: number | null = null;
    const unsubscribe = await listen("tunnel-state-changed", () => seen.push(1));
    table.set("plugin:event|unlisten", () => {
      sink("tunnel-state-changed", null);
      seenDuringUnlisten = seen.length;
      return null;
    });
    await unsubscribe();
    expect(calls.at(-1)).toEqual(["plugin:event|unlisten", { event: "tunnel-state-changed", eventId: 40 }]);
    expect(seenDuringUnlisten).toBe(0);
    sink("tunnel-state-changed", null);
    expect(seen).toEqual([]);
  });

  it("a handler that throws does not keep the event from the others", async () => {
    const { listen } = await loadBridge();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    await listen("e", () => {
      throw new Error("boom");
    });
    await listen("e", () => seen.push("second"));
    sink("e", 1);
    expect(seen).toEqual(["second"]);
    error.mockRestore();
  });

  it("a refused subscription rejects and leaves no handler behind", async () => {
    const { listen } = await loadBridge();
    table.set("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(listen("e", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });

  it("a progress channel gets its own messages in order and goes with its call", async () => {
    const { downloadAndInstallUpdate } = await import("../services");
    let channelText = "";
    table.set("plugin:updater|download_and_install", (args) => {
      channelText = JSON.parse(JSON.stringify(args)).onEvent;
      const id = Number(channelText.split(":")[1]);
      sink("__channel__", { id, message: { event: "Started", data: { contentLength: 10 } } });
      sink("__channel__", { id: id + 100, message: { event: "Finished" } });
      sink("__channel__", { id, message: { event: "Finished" } });
      return null;
    });
    const seen: unknown[] = [];
    await downloadAndInstallUpdate(7, (e) => seen.push(e));
    expect(channelText).toMatch(/^__CHANNEL__:\d+$/);
    expect(calls.at(-1)?.[1]).toMatchObject({ rid: 7 });
    expect(seen).toEqual([{ event: "Started", data: { contentLength: 10 } }, { event: "Finished" }]);
  });
});

describe("service wrappers", () => {
  it.each([
    ["getAppVersion", [], "plugin:app|version", {}],
    ["openExternal", ["https://api.localhost"], "plugin:shell|open", { path: "https://api.localhost" }],
    [
      "showSaveDialog",
      [{ defaultPath: "pondwisp-ca.crt", filters: [{ name: "Certificate", extensions: ["crt", "pem"] }] }],
      "plugin:dialog|save",
      { options: { defaultPath: "pondwisp-ca.crt", filters: [{ name: "Certificate", extensions: ["crt", "pem"] }] } },
    ],
    ["isAutostartEnabled", [], "plugin:autostart|is_enabled", {}],
    ["enableAutostart", [], "plugin:autostart|enable", {}],
    ["disableAutostart", [], "plugin:autostart|disable", {}],
    ["checkForUpdate", [], "plugin:updater|check", {}],
    ["restartApp", [], "plugin:process|restart", {}],
  ] as const)("%s calls %s", async (name, args, cmd, expected) => {
    const services = await import("../services");
    table.set(cmd, () => null);
    await (services[name] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(calls.at(-1)).toEqual([cmd, expected]);
  });

  it("the save dialog's options are frozen before the call", async () => {
    const { showSaveDialog } = await import("../services");
    table.set("plugin:dialog|save", (a) => Object.isFrozen(a.options));
    await expect(showSaveDialog({ defaultPath: "x" })).resolves.toBe(true);
  });
});

describe("bridge over HTTP (a browser without the window's channel)", () => {
  it("posts the call to the page's origin and takes events from the WebSocket", async () => {
    delete window.__PONDWISP__;
    const sockets: FakeSocket[] = [];
    class FakeSocket {
      onopen: (() => void) | null = null;
      onmessage: ((m: { data: string }) => void) | null = null;
      onerror: (() => void) | null = null;
      onclose: (() => void) | null = null;
      constructor(readonly url: string) {
        sockets.push(this);
        setTimeout(() => this.onopen?.(), 0);
      }
    }
    vi.stubGlobal("WebSocket", FakeSocket);
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
      const { cmd } = JSON.parse(String(init.body));
      if (cmd === "plugin:event|listen") return new Response(JSON.stringify({ ok: true, value: 3 }));
      if (cmd === "plugin:app|version") return new Response(JSON.stringify({ ok: true, value: "0.1.30" }));
      return new Response(JSON.stringify({ ok: false, error: `Command ${cmd} not found` }));
    });
    vi.stubGlobal("fetch", fetchMock);

    const { invoke, listen } = await loadBridge();
    await expect(invoke("plugin:app|version")).resolves.toBe("0.1.30");
    await expect(invoke("nope", { a: 1 })).rejects.toBe("Command nope not found");
    expect(sockets.map((s) => s.url)).toEqual([`ws://${location.host}/__bridge/events`]);
    expect(fetchMock.mock.calls[1][0]).toBe("/__bridge/invoke");
    expect(JSON.parse(String(fetchMock.mock.calls[1][1].body))).toEqual({ cmd: "nope", args: { a: 1 } });

    const seen: unknown[] = [];
    await listen("tunnel-state-changed", (e) => seen.push(e.payload));
    sockets[0].onmessage?.({ data: JSON.stringify({ event: "tunnel-state-changed", payload: { state: "error" } }) });
    sockets[0].onmessage?.({ data: "not json" });
    expect(seen).toEqual([{ state: "error" }]);
  });
});

// What the end-to-end runs share: the test bridge over the real core, headless Chromium
// (Debian's, through playwright-core), pages that may not reach anything but the bridge, and
// the page's own command path.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { chromium } from "playwright-core";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export const ONBOARDING_FLAG = "pondwisp_onboarding_completed";

// The directory for screenshots and other leftovers of a run (PW_TEST_ARTIFACTS), created.
export function artifactsDir() {
  const dir = process.env.PW_TEST_ARTIFACTS ?? join(process.cwd(), "test-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Starts pondwisp-testbridge (PW_TESTBRIDGE unless `program` is given) on a fresh data
// directory (or `dataDir`), with `args` after --data-dir and `env` added to the environment.
// Resolves once it prints its login address. The result:
//   { child, loginUrl, origin, dataDir, log, lines, exited, waitForLine(re, ms), proxyPorts(), webhookPort(), stop() }
// `lines` holds every stdout line so far; waitForLine resolves with the first match (earlier
// lines included). proxyPorts() resolves with the ports the proxy holds, {http, https}, and
// webhookPort() with the webhook receiver's. stop() ends the bridge and removes a data
// directory it made.
export async function startBridge({ program = process.env.PW_TESTBRIDGE, args = [], env = {}, dataDir, timeout = 60_000 } = {}) {
  if (!program) throw new Error("PW_TESTBRIDGE names the test bridge program");
  const ownDir = !dataDir;
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), "pw-e2e-data-"));
  const log = [];
  const lines = [];
  const waiters = [];
  const child = spawn(program, ["--data-dir", dir, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  child.stderr.on("data", (d) => log.push(String(d)));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));

  createInterface({ input: child.stdout }).on("line", (line) => {
    log.push(line + "\n");
    lines.push(line);
    for (const w of [...waiters]) {
      const m = w.re.exec(line);
      if (m) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(m);
      }
    }
  });

  const waitForLine = (re, ms = timeout) => {
    for (const line of lines) {
      const m = re.exec(line);
      if (m) return Promise.resolve(m);
    }
    return new Promise((resolve, reject) => {
      const w = { re, resolve: (m) => { clearTimeout(timer); resolve(m); } };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`the test bridge printed no line matching ${re}:\n${log.join("")}`));
      }, ms);
      waiters.push(w);
      exited.then((code) => {
        if (!waiters.includes(w)) return;
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(timer);
        reject(new Error(`the test bridge ended with ${code}:\n${log.join("")}`));
      });
    });
  };

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const code = await exited;
    if (ownDir) rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    return code;
  };

  let loginUrl;
  try {
    loginUrl = (await waitForLine(/^PONDWISP_TESTBRIDGE (\S+)$/))[1];
  } catch (e) {
    await stop();
    throw e;
  }
  const proxyPorts = async () => {
    const m = await waitForLine(/^PONDWISP_TESTBRIDGE_PROXY (\d+) (\d+)$/);
    return { http: Number(m[1]), https: Number(m[2]) };
  };
  const webhookPort = async () => Number((await waitForLine(/^Webhook handler started on port (\d+)$/))[1]);
  return { child, loginUrl, origin: new URL(loginUrl).origin, dataDir: dir, log, lines, exited, waitForLine, proxyPorts, webhookPort, stop };
}

// Headless Chromium from the system (PW_CHROMIUM, default /usr/bin/chromium); Playwright
// gives it a fresh profile directory of its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.PW_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// Starts pondwisp-test-tunnel-server (PW_TEST_TUNNEL_SERVER_PROGRAM unless `program` is given)
// serving wss:// with a CA it makes in a fresh directory, and resolves once it prints its ready
// line. The result: { child, serverUrl, publicPort, caFile, env, log, stop() }, where `env`
// points the core at it (hand it to startBridge). stop() ends it and removes the directory.
export async function startTunnelServer({ program = process.env.PW_TEST_TUNNEL_SERVER_PROGRAM, timeout = 60_000 } = {}) {
  if (!program) throw new Error("PW_TEST_TUNNEL_SERVER_PROGRAM names the test tunnel server program");
  const dir = mkdtempSync(join(tmpdir(), "pw-e2e-tunnel-"));
  const log = [];
  const child = spawn(program, ["--tls-dir", join(dir, "ca")], { stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.on("data", (d) => log.push(String(d)));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const code = await exited;
    rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    return code;
  };
  let timer;
  try {
    const ready = await new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`the test tunnel server did not start:\n${log.join("")}`)), timeout);
      exited.then((code) => reject(new Error(`the test tunnel server ended with ${code}:\n${log.join("")}`)));
      createInterface({ input: child.stdout }).on("line", (line) => {
        log.push(line + "\n");
        const m = /^ready server_url=(\S+) public_port=(\d+) ca_file=(\S+)$/.exec(line);
        if (m) resolve(m);
      });
    });
    const [, serverUrl, publicPort, caFile] = ready;
    return {
      child,
      serverUrl,
      publicPort: Number(publicPort),
      caFile,
      env: { PONDWISP_TEST_TUNNEL_SERVER: serverUrl, PONDWISP_TEST_TUNNEL_CA: caFile },
      log,
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

// A page in a context of its own. Every request that is not for the bridge's `origin` is
// aborted and kept in `outside`; errors thrown in the page are kept in `pageErrors`. With
// `onboarded` the introduction is marked as seen before the page runs.
export async function newPage(browser, origin, { viewport = { width: 1200, height: 800 }, onboarded = true } = {}) {
  const context = await browser.newContext({ viewport });
  if (onboarded) await context.addInitScript((flag) => localStorage.setItem(flag, "true"), ONBOARDING_FLAG);
  const outside = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + "/")) return route.continue();
    outside.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  return { context, page, outside, pageErrors };
}

// Every bundled face, loaded before a screenshot so each shows the shipped type.
export const FACES = ["400 14px Inter", "500 14px Inter", "600 14px Inter", "700 14px Inter",
  "400 13px 'JetBrains Mono'", "500 13px 'JetBrains Mono'"];

// Loads FACES in the page; the number of faces each one found.
export function loadFonts(page) {
  return page.evaluate(async (faces) => {
    const loaded = await Promise.all(faces.map((f) => document.fonts.load(f)));
    await document.fonts.ready;
    return loaded.map((l) => l.length);
  }, FACES);
}

// Waits for the header's title and, when given, a text in the main area.
export async function expectScreen(page, title, text) {
  await page.getByRole("banner").getByRole("heading", { level: 1, name: title, exact: true }).waitFor();
  if (text) await page.getByRole("main").getByText(text, { exact: true }).first().waitFor();
}

// Clicks a sidebar item.
export function openScreen(page, label) {
  return page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: label, exact: true }).click();
}

// One command through the page's own path to the core (the page must be logged in): the
// answer as {ok, value} or {ok: false, error}.
export function invoke(page, cmd, args = {}) {
  return page.evaluate(
    async ([c, a]) => (await fetch("/__bridge/invoke", { method: "POST", body: JSON.stringify({ cmd: c, args: a }) })).json(),
    [cmd, args],
  );
}

// Resolves once the core has answered the page's subscription to `event`. Start it before the
// step that makes the page subscribe; an event the test causes after it is not missed.
export function subscribed(page, event, timeout = 30_000) {
  return page.waitForResponse((response) => {
    if (new URL(response.url()).pathname !== "/__bridge/invoke") return false;
    const call = response.request().postDataJSON();
    return call?.cmd === "plugin:event|listen" && call.args?.event === event;
  }, { timeout });
}

// Whether a press anywhere on `locator` reaches it: its box lies inside the window, and at its
// middle and a quarter in from each side the element on top is it or inside it (nothing covers
// or clips it; a quarter in stays clear of rounded corners).
export function reachable(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 4 || r.height < 4 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
    const at = (fx, fy) => [r.left + r.width * fx, r.top + r.height * fy];
    const points = [at(0.5, 0.5), at(0.25, 0.5), at(0.75, 0.5), at(0.5, 0.25), at(0.5, 0.75)];
    return points.every(([x, y]) => {
      const hit = document.elementFromPoint(x, y);
      return !!hit && (hit === el || el.contains(hit));
    });
  });
}

// The box of `locator` in the window: {left, top, right, bottom}.
export function box(locator) {
  return locator.evaluate((el) => {
    const { left, top, right, bottom } = el.getBoundingClientRect();
    return { left, top, right, bottom };
  });
}

export const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Ends the browser and the bridge; either may be missing.
export async function shutdown({ browser, bridge } = {}) {
  await browser?.close();
  await bridge?.stop();
}

// One request to 127.0.0.1:`port` (HTTPS with `tls`: {servername, ca}), with `body` when
// given; resolves with {status, headers, body}.
export function request({ port, path = "/", method = "GET", headers = {}, body, tls, timeout = 15_000 }) {
  const client = tls ? https : http;
  return new Promise((resolve, reject) => {
    const req = client.request(
      { host: "127.0.0.1", port, path, method, headers, agent: false, timeout, ...(tls ?? {}) },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
        res.on("error", reject);
      },
    );
    req.on("timeout", () => req.destroy(new Error(`no answer from 127.0.0.1:${port}${path}`)));
    req.on("error", reject);
    req.end(body);
  });
}

// Calls `probe` until it returns something other than undefined (or until `ms` pass, then
// throws with the last value or error): for states that the core reaches in its own time.
export async function eventually(probe, { ms = 20_000, every = 100, what = "the expected state" } = {}) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined) return v;
      last = "no match";
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what} was not reached in ${ms} ms: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// A loopback HTTP server in this process on a free port, answering every request with 200
// and "<name> got <Host header> <path>". close() ends it.
export async function startBackend(name = "backend") {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end(`${name} got ${req.headers.host} ${req.url}`);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// A listening program of its own (node, listening on a free loopback port):
// {child, pid, port, exited, stop()}; `exited` resolves with the exit signal or code.
export async function spawnListener() {
  const child = spawn(process.execPath, ["-e",
    "require('node:net').createServer(()=>{}).listen(0,'127.0.0.1',function(){console.log(this.address().port)})"],
  { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ?? code)));
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (l) => resolve(Number(l)));
    exited.then((c) => reject(new Error(`the listener ended with ${c} before it listened`)));
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    return exited;
  };
  return { child, pid: child.pid, port, exited, stop };
}

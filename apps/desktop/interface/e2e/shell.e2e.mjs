// End to end: the shipped interface in Chromium, served by the test bridge over the real core.
//   PW_TESTBRIDGE=<pondwisp-testbridge> PW_TEST_ARTIFACTS=<dir> node --test e2e/shell.e2e.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";

import { chromium } from "playwright-core";

const bridgePath = process.env.PW_TESTBRIDGE;
const artifacts = process.env.PW_TEST_ARTIFACTS ?? join(process.cwd(), "test-artifacts");
const chromiumPath = process.env.PW_CHROMIUM ?? "/usr/bin/chromium";
assert.ok(bridgePath, "PW_TESTBRIDGE names the test bridge program");
mkdirSync(artifacts, { recursive: true });

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Each screen: its header title and a text only that screen shows.
const ROUTES = [
  { label: "Dashboard", path: "/", title: "Dashboard", text: "Welcome to PondWisp", shot: "dashboard" },
  { label: "Domains", path: "/domains", title: "Domains", text: "No domains yet", shot: "domains" },
  { label: "Tunnels", path: "/tunnels", title: "Tunnels", text: "No tunnels configured", shot: "tunnels" },
  { label: "Webhooks", path: "/webhooks", title: "Webhooks", text: "No webhooks yet", shot: "webhooks" },
  { label: "Ports", path: "/ports", title: "Ports", text: "Port Lookup", shot: "ports" },
  { label: "Certificates", path: "/certificates", title: "Certificates", text: "Domain Certificates", shot: "certificates" },
  { label: "Settings", path: "/settings", title: "Settings", text: "Launch at startup", shot: "settings" },
];

let bridge;
let origin;
let loginUrl;
let dataDir;
let browser;
const bridgeLog = [];

function startBridge() {
  dataDir = mkdtempSync(join(tmpdir(), "pw-e2e-data-"));
  const child = spawn(bridgePath, ["--data-dir", dataDir], { stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.on("data", (d) => bridgeLog.push(String(d)));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`test bridge did not start:\n${bridgeLog.join("")}`)), 60_000);
    child.once("exit", (code) => reject(new Error(`test bridge ended with ${code}:\n${bridgeLog.join("")}`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      bridgeLog.push(line + "\n");
      const m = /^PONDWISP_TESTBRIDGE (\S+)$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      loginUrl = m[1];
      origin = new URL(loginUrl).origin;
      resolve(child);
    });
  });
}

async function newPage(viewport = { width: 1200, height: 800 }, { onboarded = true } = {}) {
  const context = await browser.newContext({ viewport });
  if (onboarded)
    await context.addInitScript(() => localStorage.setItem("pondwisp_onboarding_completed", "true"));
  const outside = [];
  // Nothing may leave the program: every request goes to the bridge's own origin.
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
const FACES = ["400 14px Inter", "500 14px Inter", "600 14px Inter", "700 14px Inter",
  "400 13px 'JetBrains Mono'", "500 13px 'JetBrains Mono'"];

async function loadFonts(page) {
  return page.evaluate(async (faces) => {
    const loaded = await Promise.all(faces.map((f) => document.fonts.load(f)));
    await document.fonts.ready;
    return loaded.map((l) => l.length);
  }, FACES);
}

async function expectScreen(page, title, text) {
  await page.getByRole("banner").getByRole("heading", { level: 1, name: title, exact: true }).waitFor();
  if (text) await page.getByRole("main").getByText(text, { exact: true }).first().waitFor();
}

before(async () => {
  bridge = await startBridge();
  // Playwright gives the browser a fresh profile directory of its own.
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  if (bridge && bridge.exitCode === null) {
    const ended = new Promise((resolve) => bridge.once("exit", resolve));
    bridge.kill("SIGTERM");
    await ended;
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true, maxRetries: 5 });
});

describe("interface in Chromium through the test bridge", () => {
  it("walks the seven sidebar items, shows each heading and the core's version", async () => {
    const { context, page, outside, pageErrors } = await newPage();
    await page.goto(loginUrl);
    assert.equal(new URL(page.url()).pathname, "/");
    await expectScreen(page, "Dashboard", "Welcome to PondWisp");
    // The version comes from the core through invoke.
    await page.getByTestId("app-version").filter({ hasText: "v0.1.30" }).waitFor();
    // The bundled fonts load from the program itself (any other address is refused above).
    assert.deepEqual(await loadFonts(page), [1, 1, 1, 1, 1, 1]);

    for (const route of ROUTES) {
      await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: route.label, exact: true }).click();
      await expectScreen(page, route.title, route.text);
      assert.equal(new URL(page.url()).pathname, route.path);
      const current = page.getByRole("navigation", { name: "Main" }).locator("[aria-current=page]");
      assert.equal(await current.count(), 1);
      assert.equal((await current.innerText()).trim(), route.label);
      await loadFonts(page);
      await page.waitForTimeout(450); // the highlight's slide and the fade-in settle
      await page.screenshot({ path: join(artifacts, `e2e-${route.shot}.png`) });
    }

    assert.deepEqual(outside, []);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("a first start shows the introduction over the frame", async () => {
    const { context, page } = await newPage({ width: 1200, height: 800 }, { onboarded: false });
    await page.goto(loginUrl);
    await page.getByRole("dialog").waitFor();
    await loadFonts(page);
    await page.waitForTimeout(450);
    await page.screenshot({ path: join(artifacts, "e2e-onboarding.png") });
    await context.close();
  });

  it("a reload on a screen's path and an unknown path both get the page; the inspectors read PondWisp", async () => {
    const { context, page } = await newPage({ width: 900, height: 600 });
    await page.goto(loginUrl);
    await page.goto(origin + "/certificates");
    await expectScreen(page, "Certificates", "Domain Certificates");
    await page.goto(origin + "/tunnels/t-1/inspect");
    await expectScreen(page, "PondWisp");
    assert.equal(await page.locator("[aria-current=page]").count(), 0);
    await page.goto(origin + "/no/such/screen");
    await page.getByText("Not Found", { exact: true }).waitFor();
    await page.goto(origin + "/");
    await page.getByTestId("app-version").filter({ hasText: "v0.1.30" }).waitFor();
    await loadFonts(page);
    await page.screenshot({ path: join(artifacts, "e2e-dashboard-900x600.png") });
    await context.close();
  });

  it("the core answers commands through the same permission check and dispatcher as the window", async () => {
    const { context, page } = await newPage();
    await page.goto(loginUrl);
    const call = (cmd, args = {}) =>
      page.evaluate(
        async ([c, a]) => (await fetch("/__bridge/invoke", { method: "POST", body: JSON.stringify({ cmd: c, args: a }) })).json(),
        [cmd, args],
      );
    assert.deepEqual(await call("plugin:app|version"), { ok: true, value: "0.1.30" });
    for (const refused of ["plugin:shell|execute", "plugin:process|exit", "plugin:dialog|open", "plugin:window|set_title"])
      assert.deepEqual(await call(refused), { ok: false, error: `Command ${refused} not allowed by ACL` });
    const unknown = await call("no_such_command");
    assert.deepEqual(unknown, { ok: false, error: "Command no_such_command not found" });
    await context.close();
  });

  it("refuses requests without the token or with a foreign Host header", async () => {
    const { port } = new URL(origin);
    const get = (path, headers = {}) =>
      new Promise((resolve, reject) => {
        const req = http.request({ host: "127.0.0.1", port, path, method: "GET", headers }, (res) => {
          res.resume();
          resolve(res.statusCode);
        });
        req.on("error", reject);
        req.end();
      });
    const cookie = await new Promise((resolve, reject) => {
      const u = new URL(loginUrl);
      http
        .get({ host: "127.0.0.1", port, path: u.pathname + u.search }, (res) => {
          res.resume();
          resolve(String(res.headers["set-cookie"] ?? "").split(";")[0]);
        })
        .on("error", reject);
    });
    assert.match(cookie, /^pw_bridge=/);
    assert.equal(await get("/"), 403);
    assert.equal(await get("/", { Cookie: "pw_bridge=wrong" }), 403);
    assert.equal(await get("/", { Cookie: cookie }), 200);
    assert.equal(await get("/", { Cookie: cookie, Host: `evil.example:${port}` }), 403);
    assert.equal(await get("/__bridge/login?token=wrong"), 403);
  });
});

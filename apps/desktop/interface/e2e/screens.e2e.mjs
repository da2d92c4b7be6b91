// End to end: the screens as a user works them, in Chromium through the test bridge over the
// real core, with real listeners, a real proxy and real certificates.
//   PW_TESTBRIDGE=<pondwisp-testbridge> PW_TEST_ARTIFACTS=<dir> node --test e2e/screens.e2e.mjs
// Each screen is also saved at 1200x800 and 900x600 as e2e-screens-<screen>-<size>.png.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import {
  artifactsDir,
  eventually,
  expectScreen,
  invoke,
  launchBrowser,
  loadFonts,
  newPage,
  openScreen,
  request,
  shutdown,
  spawnListener,
  startBackend,
  startBridge,
} from "./harness.mjs";

const artifacts = artifactsDir();
const SIZES = [
  { width: 1200, height: 800 },
  { width: 900, height: 600 },
];
// The production ports, which the Settings screen's badges name.
const REAL_PORTS = { http: 8080, https: 8443, webhooks: 19999 };
const REAL_PORTS_LOCK = "/tmp/pondwisp-tests-real-ports.lock";

let bridge;
let browser;
let proxy;
const cleanups = [];

before(async () => {
  [bridge, browser] = await Promise.all([startBridge(), launchBrowser()]);
  proxy = await bridge.proxyPorts();
});

after(async () => {
  for (const c of cleanups.reverse()) await c();
  await shutdown({ browser, bridge });
});

// A logged-in page on the Dashboard.
async function openApp(b = bridge, options = {}) {
  const p = await newPage(browser, b.origin, options);
  await p.page.goto(b.loginUrl);
  return p;
}

// Saves the page at each size (back at the first one afterwards); `prepare` runs after each
// resize.
async function shoot(page, name, prepare) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await prepare?.();
    await loadFonts(page);
    await page.waitForTimeout(450); // entry animations and the relayout settle
    await page.screenshot({ path: join(artifacts, `e2e-screens-${name}-${size.width}x${size.height}.png`), animations: "disabled" });
  }
  await page.setViewportSize(SIZES[0]);
}

// The proxy's answer for a name on its HTTP port.
const viaProxy = (name, path = "/") => request({ port: proxy.http, path, headers: { Host: name } });

const toast = (page, text) => page.getByText(text, { exact: true }).first().waitFor();

async function createDomain(page, { name, port, https = false, shot }) {
  await page.getByRole("button", { name: "Add Domain", exact: true }).first().click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Domain Name").fill(name);
  await dialog.getByLabel("Target Service").fill("127.0.0.1");
  await dialog.getByLabel("Port", { exact: true }).fill(String(port));
  if (https) await dialog.getByRole("button", { name: /HTTP Only/ }).click();
  if (shot) await shoot(page, shot);
  await dialog.getByRole("button", { name: "Create Domain" }).click();
  await toast(page, `Domain ${name}.localhost created`);
  await dialog.waitFor({ state: "detached" });
}

const domainCard = (page, full) => page.getByTestId("domain-card").filter({ hasText: full });

describe("the screens in Chromium through the test bridge", () => {
  it("shows the introduction on the first start and not after a reload", async () => {
    const { context, page, pageErrors } = await openApp(bridge, { onboarded: false });
    const intro = page.getByRole("dialog");
    await intro.getByRole("heading", { name: "Welcome to PondWisp" }).waitFor();
    await shoot(page, "onboarding");
    await intro.getByRole("button", { name: "Next" }).click();
    await intro.getByRole("heading", { name: "Local Domains" }).waitFor();
    await intro.getByRole("button", { name: "Skip" }).click();
    await intro.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => localStorage.getItem("pondwisp_onboarding_completed")), "true");

    await page.reload();
    await expectScreen(page, "Dashboard", "Welcome to PondWisp");
    await page.getByTestId("app-version").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0);
    await shoot(page, "dashboard");
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("a domain made in the form answers through the proxy, stops when switched off and is gone once deleted", async () => {
    const shop = await startBackend("shop");
    const blog = await startBackend("blog");
    cleanups.push(shop.close, blog.close);
    const { context, page, outside, pageErrors } = await openApp();
    await openScreen(page, "Domains");
    await expectScreen(page, "Domains", "No domains yet");

    await createDomain(page, { name: "shop", port: shop.port });
    await createDomain(page, { name: "blog", port: blog.port });
    await domainCard(page, "shop.localhost").getByText("Active", { exact: true }).waitFor();
    await page.getByText("2 domains configured", { exact: true }).waitFor();

    // The proxy takes the routes up from the routes file in its own time.
    const answer = await eventually(async () => {
      const r = await viaProxy("shop.localhost", "/hello");
      return r.status === 200 ? r : undefined;
    }, { what: "shop.localhost answering through the proxy" });
    assert.equal(answer.body, "shop got shop.localhost /hello");
    assert.equal((await eventually(async () => {
      const r = await viaProxy("blog.localhost");
      return r.status === 200 ? r : undefined;
    })).body, "blog got blog.localhost /");

    await page.getByRole("switch", { name: "Disable blog.localhost" }).click();
    await toast(page, "Domain blog.localhost disabled");
    await domainCard(page, "blog.localhost").getByText("Inactive", { exact: true }).waitFor();
    await eventually(async () => ((await viaProxy("blog.localhost")).status === 404 ? true : undefined),
      { what: "blog.localhost refused once switched off" });
    assert.equal((await viaProxy("shop.localhost")).status, 200);
    await shoot(page, "domains");

    await domainCard(page, "shop.localhost").getByRole("button", { name: "Domain actions" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    const confirm = page.getByRole("dialog", { name: "Delete Domain" });
    await confirm.getByText("shop.localhost", { exact: true }).waitFor();
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await toast(page, "Domain shop.localhost deleted");
    await domainCard(page, "shop.localhost").waitFor({ state: "detached" });
    await page.getByText("1 domain configured", { exact: true }).waitFor();
    await eventually(async () => ((await viaProxy("shop.localhost")).status === 404 ? true : undefined),
      { what: "shop.localhost refused once deleted" });
    const left = await invoke(page, "list_domains");
    assert.deepEqual(left.value.map((d) => [d.name, d.enabled]), [["blog.localhost", false]]);

    assert.deepEqual(outside, []);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("finds a listener through the lookup and ends it with Kill; a favourite outlives a reload", async () => {
    const victim = await spawnListener();
    const kept = await spawnListener();
    cleanups.push(victim.stop, kept.stop);
    const { context, page, pageErrors } = await openApp();
    await openScreen(page, "Ports");
    await expectScreen(page, "Ports", "No favorite ports");

    const lookup = page.getByLabel("Port lookup");
    await lookup.fill(String(victim.port));
    const card = page.getByTestId("port-lookup-card");
    await card.getByText("In Use", { exact: true }).waitFor();
    await card.getByText(`PID ${victim.pid}`).waitFor();
    await shoot(page, "ports-lookup");
    await card.getByRole("button", { name: "Kill" }).click();
    const confirm = page.getByRole("dialog", { name: "Kill Process" });
    await confirm.getByText(`(PID: ${victim.pid}) on port ${victim.port}?`, { exact: false }).waitFor();
    await confirm.getByRole("button", { name: "Kill", exact: true }).click();
    await toast(page, `Process on port ${victim.port} terminated`);
    const exit = await Promise.race([victim.exited, new Promise((r) => setTimeout(() => r("still running"), 20_000))]);
    assert.equal(exit, "SIGTERM");
    await card.getByText("Available", { exact: true }).waitFor();
    await card.getByText("No process listening on this port", { exact: true }).waitFor();

    // The ended port from the lookup card's star, then a running one through the dialog.
    await card.getByRole("button", { name: "Add to favorites" }).click();
    await toast(page, `Port ${victim.port} added to favorites`);
    await card.waitFor({ state: "detached" }); // the port is a favourite now
    await page.getByRole("button", { name: "Clear lookup" }).click();
    await page.getByRole("button", { name: "Add Favorite", exact: true }).click();
    const add = page.getByRole("dialog", { name: "Add Favorite Port" });
    await add.getByLabel("Port Number").fill(String(kept.port));
    await add.getByLabel("Label").fill("Dev Server");
    await add.getByRole("button", { name: "Add Port" }).click();
    await toast(page, `Port ${kept.port} added to favorites`);
    const running = page.getByTestId("favorite-port-card").filter({ hasText: "Dev Server" });
    const ended = page.getByTestId("favorite-port-card").filter({ hasText: `Port ${victim.port}` });
    await running.getByText("In Use", { exact: true }).waitFor();
    await ended.getByText("Available", { exact: true }).waitFor();
    await page.getByText("1 active process on 2 favorite ports", { exact: true }).waitFor();

    await page.reload();
    await expectScreen(page, "Ports", "Port Lookup");
    await running.getByText(`PID ${kept.pid}`).waitFor();
    await ended.getByText("No process listening", { exact: true }).waitFor();
    await page.getByText("1 active process on 2 favorite ports", { exact: true }).waitFor();
    await shoot(page, "ports");
    assert.equal(kept.child.exitCode, null);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("lists the authority and the certificate of an HTTPS domain, which the proxy serves", async () => {
    const backend = await startBackend("secure");
    cleanups.push(backend.close);
    const { context, page, pageErrors } = await openApp();
    await openScreen(page, "Domains");
    await expectScreen(page, "Domains");
    await createDomain(page, { name: "secure", port: backend.port, https: true, shot: "domains-form" });
    await domainCard(page, "secure.localhost").getByLabel("HTTPS").waitFor();

    await openScreen(page, "Certificates");
    await expectScreen(page, "Certificates", "Domain Certificates");
    const ca = page.getByTestId("ca-card");
    await ca.getByText("PondWisp Local Development CA", { exact: true }).waitFor();
    await page.getByTestId("domain-certificate").filter({ hasText: "secure.localhost" }).waitFor();
    await page.getByTestId("certificate-count").filter({ hasText: "1 certificate" }).waitFor();
    await shoot(page, "certificates");

    // The certificate listed is the one the proxy presents, under the authority listed.
    const pem = await invoke(page, "get_ca_certificate");
    assert.equal(pem.ok, true);
    const answer = await eventually(async () => {
      const r = await request({ port: proxy.https, headers: { Host: "secure.localhost" }, tls: { servername: "secure.localhost", ca: pem.value } });
      return r.status === 200 ? r : undefined;
    }, { what: "secure.localhost answering over HTTPS" });
    assert.equal(answer.body, "secure got secure.localhost /");
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("a domain whose route cannot be written shows Error and why on its card, also after a restart, and Active once it can", async () => {
    // The bridge keeps its routes file at <data dir>/routes: a directory there is refused.
    const dataDir = mkdtempSync(join(tmpdir(), "pw-e2e-routes-"));
    const routes = join(dataDir, "routes");
    mkdirSync(routes);
    let planted = await startBridge({ dataDir });
    cleanups.push(async () => {
      await planted.stop();
      rmSync(dataDir, { recursive: true, force: true });
    });
    const backend = await startBackend("stuck");
    cleanups.push(backend.close);
    let { context, page, pageErrors } = await openApp(planted);
    await openScreen(page, "Domains");
    await expectScreen(page, "Domains", "No domains yet");
    await createDomain(page, { name: "stuck", port: backend.port });

    const card = () => domainCard(page, "stuck.localhost");
    const showsError = async () => {
      await card().getByText("Error", { exact: true }).waitFor();
      const [stored] = (await invoke(page, "list_domains")).value;
      assert.equal(stored.status, "error");
      assert.match(stored.error, /^Could not add route: /);
      assert.ok(stored.error.includes(routes), stored.error);
      assert.equal(await card().getByTestId("domain-error").innerText(), stored.error);
      assert.equal(await card().getByText("Active", { exact: true }).count(), 0);
      const ports = await planted.proxyPorts();
      assert.equal((await request({ port: ports.http, headers: { Host: "stuck.localhost" } })).status, 404);
    };
    await showsError();
    await shoot(page, "domains-route-error");
    assert.deepEqual(pageErrors, []);
    await context.close();

    // A start with the stored domain switched on meets the same refusal.
    await planted.stop();
    planted = await startBridge({ dataDir });
    ({ context, page, pageErrors } = await openApp(planted));
    await openScreen(page, "Domains");
    await expectScreen(page, "Domains");
    await showsError();

    // Once the path is free, switching the domain off and on writes the route.
    rmSync(routes, { recursive: true });
    await page.getByRole("switch", { name: "Disable stuck.localhost" }).click();
    await card().getByText("Inactive", { exact: true }).waitFor();
    assert.equal(await card().getByTestId("domain-error").count(), 0);
    await page.getByRole("switch", { name: "Enable stuck.localhost" }).click();
    await card().getByText("Active", { exact: true }).waitFor();
    assert.equal(await card().getByTestId("domain-error").count(), 0);
    const ports = await planted.proxyPorts();
    const answer = await eventually(async () => {
      const r = await request({ port: ports.http, headers: { Host: "stuck.localhost" } });
      return r.status === 200 ? r : undefined;
    }, { what: "stuck.localhost answering once its route is written" });
    assert.equal(answer.body, "stuck got stuck.localhost /");
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("shows the proxy's and the receiver's ports as running in Settings", async (t) => {
    // The badges name the production ports, so this run holds them (one such run at a time).
    const real = await startBridge({
      args: ["--proxy-http-port", String(REAL_PORTS.http), "--proxy-https-port", String(REAL_PORTS.https),
        "--webhook-port", String(REAL_PORTS.webhooks), "--ports-lock", REAL_PORTS_LOCK],
    });
    cleanups.push(real.stop);
    // A port that another program holds shows as a failed listener in the bridge's output.
    let started = false;
    const failure = /(HTTP proxy error|HTTPS proxy error|Failed to start webhook handler): [^\n]*/;
    const busy = eventually(() => (started ? null : (failure.exec(real.log.join(""))?.[0] ?? undefined)),
      { ms: 90_000, what: "the production ports bound or refused" });
    const ports = await Promise.race([Promise.all([real.proxyPorts(), real.webhookPort()]), busy]);
    started = true;
    if (!Array.isArray(ports)) {
      await real.stop();
      return t.skip(`a production port is taken on this machine: ${ports}`);
    }
    assert.deepEqual(ports, [{ http: REAL_PORTS.http, https: REAL_PORTS.https }, REAL_PORTS.webhooks]);

    const { context, page, pageErrors } = await openApp(real);
    await openScreen(page, "Settings");
    await expectScreen(page, "Settings", "Launch at startup");
    // The first port check runs a second after the screen opens.
    for (const port of Object.values(REAL_PORTS)) await page.getByTestId(`port-${port}-bound`).waitFor();
    assert.equal(await page.getByLabel("Running").count(), 3);
    await page.getByText(/^v\d+\.\d+\.\d+$/).first().waitFor();
    await shoot(page, "settings");
    await shoot(page, "settings-end", () => page.getByRole("button", { name: "Reset App" }).scrollIntoViewIfNeeded());
    assert.deepEqual(pageErrors, []);
    await context.close();
    await real.stop();
  });
});

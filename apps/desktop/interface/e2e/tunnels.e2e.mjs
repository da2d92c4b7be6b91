// End to end: tunnels and webhooks in Chromium through the test bridge, over the real core and
// the test tunnel server. The test runs the local service behind the tunnel and sends the
// public traffic itself, to the server's public port.
//   PW_TESTBRIDGE=<pondwisp-testbridge> PW_TEST_TUNNEL_SERVER_PROGRAM=<pondwisp-test-tunnel-server>
//   PW_TEST_ARTIFACTS=<dir> node --test e2e/tunnels.e2e.mjs
import assert from "node:assert/strict";
import http from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import {
  artifactsDir,
  expectScreen,
  invoke,
  launchBrowser,
  loadFonts,
  newPage,
  openScreen,
  reachable,
  request,
  shutdown,
  startBridge,
  startTunnelServer,
  subscribed,
} from "./harness.mjs";

const artifacts = artifactsDir();
const WAIT = { timeout: 30_000 };
const SIZES = [
  { width: 1200, height: 800 },
  { width: 900, height: 600 },
];

// The local service behind the tunnel: keeps every request it gets and answers each with JSON.
// After `hold()` the answers wait until `release()`.
function startShop() {
  const requests = [];
  let gate = null;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      const order = requests.length;
      if (gate) await gate.promise;
      res.writeHead(201, { "Content-Type": "application/json", "X-Served-By": "shop-backend" });
      res.end(JSON.stringify({ order, status: "accepted" }));
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () =>
      resolve({
        port: server.address().port,
        requests,
        hold() {
          let release;
          const promise = new Promise((r) => (release = r));
          gate = { promise, release };
        },
        release() {
          gate?.release();
          gate = null;
        },
        close() {
          this.release();
          server.closeAllConnections();
          return new Promise((r) => server.close(r));
        },
      }),
    );
  });
}

// One request to a public URL as the internet would send it: to the tunnel server's public
// port, with the URL's host in the Host header and `path` after the URL's own path.
function sendPublic(publicUrl, { method = "GET", path = "/", headers = {}, body } = {}) {
  const url = new URL(publicUrl);
  return request({
    port: Number(url.port),
    path: url.pathname.replace(/\/$/, "") + path,
    method,
    headers: { Host: url.host, ...headers },
    body,
    timeout: 60_000,
  });
}

// Screenshots of what the page shows now, at each size, once the notifications have gone; the
// size is set back afterwards.
async function shoot(page, name, settle) {
  await page.getByRole("button", { name: "Close notification" }).first().waitFor({ state: "detached", ...WAIT });
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await loadFonts(page);
    if (settle) await settle();
    await page.waitForTimeout(450); // slides and fades settle
    await page.screenshot({ path: join(artifacts, `e2e-${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(SIZES[0]);
}

// A row's time as formatDate writes it (Dec 14, 3:05 PM).
const TIME = /^[A-Z][a-z]{2} \d{1,2}, \d{1,2}:\d{2}\s[AP]M$/;

// The detail panel has slid open to the width of its content.
const panelOpen = (page) =>
  page.waitForFunction(() => {
    const panel = document.querySelector('aside[aria-label="Request Details"]');
    const content = panel?.firstElementChild;
    return !!content && Math.abs(panel.getBoundingClientRect().width - content.getBoundingClientRect().width) < 1.5;
  }, null, WAIT);

let tunnelServer;
let shop;
let bridge;
let browser;

before(async () => {
  [tunnelServer, shop] = await Promise.all([startTunnelServer(), startShop()]);
  bridge = await startBridge({ env: tunnelServer.env });
  browser = await launchBrowser();
});

after(async () => {
  await shutdown({ browser, bridge });
  await shop?.close();
  await tunnelServer?.stop();
});

describe("tunnels and webhooks in Chromium through the test tunnel server", () => {
  it("a tunnel for a domain connects, its traffic shows live in the inspector and Replay sends it again", async () => {
    const { context, page, outside, pageErrors } = await newPage(browser, bridge.origin);
    const stateEvents = subscribed(page, "tunnel-state-changed");
    await page.goto(bridge.loginUrl);
    await stateEvents;
    const domain = await invoke(page, "create_domain", {
      request: { name: "shop", targetHost: "127.0.0.1", targetPort: shop.port },
    });
    assert.equal(domain.ok, true, domain.error);

    await openScreen(page, "Tunnels");
    await expectScreen(page, "Tunnels", "No tunnels configured");
    await page.getByRole("main").getByRole("button", { name: "New Tunnel" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Choose a domain..." }).click();
    await page.getByRole("listbox").getByRole("option", { name: `shop → 127.0.0.1:${shop.port}` }).click();
    await dialog.getByRole("button", { name: "Create Tunnel" }).click();
    await dialog.waitFor({ state: "detached", ...WAIT });
    await page.getByRole("status").filter({ hasText: "Tunnel for shop created" }).waitFor(WAIT);

    // The tunnel server answers with http://<subdomain>.tunnel.localhost:<public port>.
    const card = page.getByTestId("tunnel-card");
    await card.getByText("Connected", { exact: true }).waitFor(WAIT);
    const publicUrl = await card.getByTestId("public-url").innerText();
    assert.match(publicUrl, new RegExp(`^http://shop-[a-z0-9-]+\\.tunnel\\.localhost:${tunnelServer.publicPort}$`));
    await page.getByTestId("tunnel-count").filter({ hasText: "1 active tunnel" }).waitFor(WAIT);
    await shoot(page, "tunnels");

    const traffic = subscribed(page, "tunnel-traffic");
    await card.getByRole("button", { name: "Inspect" }).click();
    await page.getByRole("heading", { level: 2, name: "shop", exact: true }).waitFor(WAIT);
    await traffic;
    await page.getByText("Waiting for requests...", { exact: true }).waitFor(WAIT);

    // A request from outside, through the public port: answered by the local service and
    // shown live, with its headers and body. Whatever it carries is shown as text.
    const order = JSON.stringify({ item: "lamp", note: "<img src=x onerror=alert(1)>" });
    const answer = await sendPublic(publicUrl, {
      method: "POST",
      path: "/api/orders?ref=e2e",
      headers: { "Content-Type": "application/json", "X-Order-Source": "<b>storefront</b>" },
      body: order,
    });
    assert.equal(answer.status, 201);
    assert.equal(answer.headers["x-served-by"], "shop-backend");
    assert.deepEqual(JSON.parse(answer.body), { order: 1, status: "accepted" });

    const rows = page.getByTestId("traffic-row");
    await rows.first().filter({ hasText: "/api/orders?ref=e2e" }).filter({ hasText: "201" }).waitFor(WAIT);
    await page.getByTestId("request-count").filter({ hasText: "1 request" }).waitFor(WAIT);
    await rows.first().click();
    const panel = page.getByRole("complementary", { name: "Request Details" });
    await panelOpen(page);
    await panel.getByRole("row", { name: /X-Order-Source/i }).getByText("<b>storefront</b>", { exact: true }).waitFor(WAIT);
    await panel.getByText('"note": "<img src=x onerror=alert(1)>"').waitFor(WAIT);
    assert.equal(await panel.locator("img, b").count(), 0);
    await panel.getByRole("tab", { name: "Response" }).click();
    await panel.getByText('"status": "accepted"').waitFor(WAIT);
    await panel.getByRole("row", { name: /X-Served-By/i }).getByText("shop-backend").waitFor(WAIT);
    await panel.getByRole("tab", { name: "Request" }).click();
    await shoot(page, "tunnel-inspector", () => panelOpen(page));

    // Replay: the local service holds its answer until "Sending..." has been seen.
    shop.hold();
    await panel.getByRole("button", { name: "Replay" }).click();
    await panel.getByRole("button", { name: "Sending..." }).waitFor(WAIT);
    shop.release();
    await panel.getByRole("button", { name: "Sent!" }).waitFor(WAIT);
    assert.equal(shop.requests.length, 2);
    const [sent, replayed] = shop.requests;
    assert.equal(replayed.method, "POST");
    assert.equal(replayed.url, "/api/orders?ref=e2e");
    assert.equal(replayed.body, sent.body);
    assert.equal(replayed.headers["x-order-source"], "<b>storefront</b>");
    // The replay's answer joins the list.
    await page.getByTestId("request-count").filter({ hasText: "2 requests" }).waitFor(WAIT);
    await rows.first().filter({ hasText: "201" }).waitFor(WAIT);

    assert.deepEqual(outside, []);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("beside the open panel at 900x600 each traffic row keeps its time; another row opens on its request", async () => {
    const { context, page, pageErrors } = await newPage(browser, bridge.origin, { viewport: SIZES[1] });
    await page.goto(bridge.loginUrl);
    await openScreen(page, "Tunnels");
    const card = page.getByTestId("tunnel-card");
    await card.getByText("Connected", { exact: true }).waitFor(WAIT);
    const publicUrl = await card.getByTestId("public-url").innerText();
    const traffic = subscribed(page, "tunnel-traffic");
    await card.getByRole("button", { name: "Inspect" }).click();
    await traffic;
    for (const path of ["/first", "/second"]) {
      assert.equal((await sendPublic(publicUrl, { method: "POST", path, body: JSON.stringify({ path }) })).status, 201);
    }
    const rows = page.getByTestId("traffic-row");
    await rows.first().filter({ hasText: "/second" }).waitFor(WAIT);
    await rows.filter({ hasText: "/first" }).click();
    const panel = page.getByRole("complementary", { name: "Request Details" });
    await panelOpen(page);
    await panel.getByRole("tab", { name: "Response" }).click();
    await panel.getByText('"status": "accepted"').waitFor(WAIT);
    await rows.filter({ hasText: "/second" }).click();
    await panel.getByText("/second", { exact: true }).waitFor(WAIT);
    assert.equal(await panel.getByRole("tab", { name: "Request" }).getAttribute("aria-selected"), "true");
    await panel.getByText('"path": "/second"').waitFor(WAIT);
    for (const row of await rows.all()) {
      assert.equal(await reachable(row.getByText(TIME)), true, `no time on ${await row.innerText()}`);
    }
    await shoot(page, "tunnel-inspector-panel", () => panelOpen(page));
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("a webhook connects, a delivery shows live in its inspector with the automatic answer, Clear empties it", async () => {
    const { context, page, outside, pageErrors } = await newPage(browser, bridge.origin);
    await page.goto(bridge.loginUrl);
    const deliveries = subscribed(page, "webhook-request");
    await openScreen(page, "Webhooks");
    await expectScreen(page, "Webhooks", "No webhooks yet");
    await deliveries;
    await page.getByRole("main").getByRole("button", { name: "New Webhook" }).click();

    await page.getByRole("status").filter({ hasText: "Webhook created" }).waitFor(WAIT);
    const card = page.getByTestId("webhook-card");
    await card.getByText("Connected", { exact: true }).waitFor(WAIT);
    const publicUrl = await card.getByTestId("public-url").innerText();
    const m = new RegExp(`^http://([a-z0-9-]+)\\.tunnel\\.localhost:${tunnelServer.publicPort}/([a-z0-9-]+)$`).exec(publicUrl);
    assert.ok(m && m[1] === m[2], publicUrl);
    await card.getByText("0 requests").waitFor(WAIT);

    const delivery = JSON.stringify({ event: "invoice.paid", amount: 4200, memo: "<script>alert(1)</script>" });
    const answer = await sendPublic(publicUrl, {
      method: "POST",
      path: "/hooks/paid",
      headers: { "Content-Type": "application/json", "X-Signature": "t=1,v1=abc" },
      body: delivery,
    });
    assert.equal(answer.status, 200);
    assert.deepEqual(JSON.parse(answer.body), { received: true });
    // The list follows the delivery through the core's event.
    await card.getByText("1 request", { exact: true }).waitFor(WAIT);
    await shoot(page, "webhooks");

    const live = subscribed(page, `webhook:${m[2]}`);
    await card.getByRole("button", { name: "Inspect" }).click();
    await page.getByRole("heading", { level: 2, name: m[1] }).waitFor(WAIT);
    await live;
    const rows = page.getByTestId("webhook-request-row");
    await rows.first().filter({ hasText: "/hooks/paid" }).waitFor(WAIT);

    // A second delivery while the inspector is open appears live.
    const second = await sendPublic(publicUrl, { method: "PUT", path: "/hooks/refund?id=7", body: "refund 7" });
    assert.equal(second.status, 200);
    await rows.first().filter({ hasText: "/hooks/refund?id=7" }).waitFor(WAIT);
    await page.getByTestId("request-count").filter({ hasText: "2 requests" }).waitFor(WAIT);

    await rows.filter({ hasText: "/hooks/paid" }).click();
    const panel = page.getByRole("complementary", { name: "Request Details" });
    await panelOpen(page);
    await panel.getByText("200", { exact: true }).waitFor(WAIT);
    await panel.getByText("(auto-response)").waitFor(WAIT);
    await panel.getByRole("row", { name: /X-Signature/i }).getByText("t=1,v1=abc").waitFor(WAIT);
    await panel.getByText('"memo": "<script>alert(1)</script>"').waitFor(WAIT);
    assert.equal(await panel.locator("script").count(), 0);
    await shoot(page, "webhook-inspector", () => panelOpen(page));

    await page.getByRole("button", { name: "Clear all" }).click();
    await page.getByText("Waiting for requests...", { exact: true }).waitFor(WAIT);
    await page.getByTestId("request-count").filter({ hasText: "0 requests" }).waitFor(WAIT);
    await panel.waitFor({ state: "detached", ...WAIT });
    assert.equal(await rows.count(), 0);
    const stored = await invoke(page, "get_webhook_requests", { webhookId: m[2] });
    assert.deepEqual(stored, { ok: true, value: [] });

    assert.deepEqual(outside, []);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("a delivery to the bare URL reads \"/\", keeps a 64-bit id, and shows its size and time beside the panel", async () => {
    const { context, page, pageErrors } = await newPage(browser, bridge.origin);
    await page.goto(bridge.loginUrl);
    const deliveries = subscribed(page, "webhook-request");
    await openScreen(page, "Webhooks");
    await expectScreen(page, "Webhooks");
    await deliveries;
    const before = (await invoke(page, "list_webhooks")).value.map((w) => w.id);
    await page.getByRole("main").getByRole("button", { name: "New Webhook" }).click();
    await page.getByRole("status").filter({ hasText: "Webhook created" }).waitFor(WAIT);
    const made = (await invoke(page, "list_webhooks")).value.find((w) => !before.includes(w.id));
    const card = page.getByTestId("webhook-card").filter({ hasText: made.id });
    await card.getByText("Connected", { exact: true }).waitFor(WAIT);
    const publicUrl = await card.getByTestId("public-url").innerText();

    const body = '{"id":12345678901234567890,"amount":10.50}';
    assert.equal((await sendPublic(publicUrl, { method: "POST", path: "", body, headers: { "Content-Type": "application/json" } })).status, 200);
    await card.getByText("1 request", { exact: true }).waitFor(WAIT);
    const stored = await invoke(page, "get_webhook_requests", { webhookId: made.id, limit: 10 });
    assert.equal(stored.value[0].path, "");

    await page.setViewportSize(SIZES[1]);
    await card.getByRole("button", { name: "Inspect" }).click();
    const row = page.getByTestId("webhook-request-row").first();
    await row.getByText("/", { exact: true }).waitFor(WAIT);
    await row.click();
    const panel = page.getByRole("complementary", { name: "Request Details" });
    await panelOpen(page);
    await panel.getByText('"id": 12345678901234567890', { exact: false }).waitFor(WAIT);
    assert.equal(await panel.locator("pre").innerText(), '{\n  "id": 12345678901234567890,\n  "amount": 10.50\n}');
    assert.equal(await reachable(row.getByText(`${body.length} B`, { exact: true })), true, "no size beside the panel");
    assert.equal(await reachable(row.getByText(TIME)), true, "no time beside the panel");
    await shoot(page, "webhook-inspector-panel", () => panelOpen(page));

    await page.getByRole("button", { name: "Back" }).click();
    await card.getByRole("button", { name: "Delete webhook" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("status").filter({ hasText: `Webhook ${made.id} deleted` }).waitFor(WAIT);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("the domain menu of a new tunnel shows whole, over the dialog: a tunnel for the fifth of five free domains", async () => {
    const { context, page, pageErrors } = await newPage(browser, bridge.origin);
    await page.goto(bridge.loginUrl);
    const names = ["north", "east", "south", "west", "centre"];
    for (const [n, name] of names.entries()) {
      const made = await invoke(page, "create_domain", { request: { name, targetHost: "127.0.0.1", targetPort: 4100 + n } });
      assert.equal(made.ok, true, made.error);
    }
    await openScreen(page, "Tunnels");
    await expectScreen(page, "Tunnels");
    await page.getByRole("main").getByRole("button", { name: "New Tunnel" }).click();
    const dialog = page.getByRole("dialog", { name: "Create New Tunnel" });
    await dialog.getByRole("button", { name: "Choose a domain..." }).click();
    const options = page.getByRole("listbox").getByRole("option");
    await options.nth(4).waitFor(WAIT);
    assert.equal(await options.count(), 5);
    for (let n = 0; n < 5; n++) assert.equal(await reachable(options.nth(n)), true, `option ${n + 1} is covered`);
    const fifth = (await options.nth(4).innerText()).trim();
    const name = fifth.split(" → ")[0];
    assert.ok(names.includes(name), fifth);
    await shoot(page, "tunnels-domain-menu", async () => {
      if (!(await page.getByRole("listbox").isVisible())) await dialog.getByRole("button", { name: "Choose a domain..." }).click();
    });
    await options.nth(4).click();
    await dialog.getByRole("button", { name: fifth }).waitFor(WAIT);
    await dialog.getByRole("button", { name: "Create Tunnel" }).click();
    await page.getByRole("status").filter({ hasText: `Tunnel for ${name} created` }).waitFor(WAIT);
    const tunnels = (await invoke(page, "list_tunnels")).value;
    const domains = (await invoke(page, "list_domains")).value;
    assert.ok(tunnels.some((t) => domains.find((d) => d.id === t.domainId)?.name === name));
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

// End to end: the shipped interface in Chromium, served by the test bridge over the real core.
//   PW_TESTBRIDGE=<pondwisp-testbridge> PW_TEST_ARTIFACTS=<dir> node --test e2e/shell.e2e.mjs
import assert from "node:assert/strict";
import http from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { artifactsDir, expectScreen, invoke, launchBrowser, loadFonts, newPage as openPage, openScreen, shutdown, startBridge } from "./harness.mjs";

const artifacts = artifactsDir();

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
let browser;

const newPage = (viewport, options = {}) => openPage(browser, origin, { viewport, ...options });

before(async () => {
  bridge = await startBridge();
  ({ origin, loginUrl } = bridge);
  browser = await launchBrowser();
});

after(() => shutdown({ browser, bridge }));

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
      await openScreen(page, route.label);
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
    const call = (cmd, args) => invoke(page, cmd, args);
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

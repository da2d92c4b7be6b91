// End to end: what the screens let a user reach and see, in Chromium through the test bridge
// over the real core: menus over the cards below them, the focus ring on every control reached
// with Tab, whole addresses and dialog buttons in view at 900x600, the trust read again.
//   PW_TESTBRIDGE=<pondwisp-testbridge> PW_TEST_ARTIFACTS=<dir> node --test e2e/reach.e2e.mjs
// The changed views are saved at 1200x800 and 900x600 as e2e-screens-<view>-<size>.png.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";

import {
  artifactsDir,
  box,
  eventually,
  expectScreen,
  invoke,
  launchBrowser,
  loadFonts,
  newPage,
  openScreen,
  overlaps,
  reachable,
  shutdown,
  startBridge,
} from "./harness.mjs";

const artifacts = artifactsDir();
const SIZES = [
  { width: 1200, height: 800 },
  { width: 900, height: 600 },
];

let own;
let browser;

before(async () => {
  [own, browser] = await Promise.all([startBridge(), launchBrowser()]);
});

after(() => shutdown({ browser, bridge: own }));

// A logged-in page on the Dashboard.
async function openApp(b, options = {}) {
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

const toast = (page, text) => page.getByText(text, { exact: true }).first().waitFor();
const domainCard = (page, full) => page.getByTestId("domain-card").filter({ hasText: full });

// The ring of a control focused from the keyboard, as the computed box-shadow writes it.
const GLOW = "rgba(99, 91, 255, 0.15) 0px 0px 0px 3px";

// Presses Tab until the focus comes round to a control it reached before (at most `limit`
// times). The result: how many controls it reached, and those whose computed box-shadow holds
// no focus ring once their transitions end.
async function tabThrough(page, limit = 120) {
  await page.evaluate(() => {
    window.__pwTabbed = new WeakSet();
  });
  const missing = [];
  let reached = 0;
  for (let n = 0; n < limit; n++) {
    await page.keyboard.press("Tab");
    const step = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const again = window.__pwTabbed.has(el);
      window.__pwTabbed.add(el);
      const name = el.getAttribute("aria-label") || el.textContent.trim().replace(/\s+/g, " ").slice(0, 40) || el.getAttribute("placeholder") || "";
      return { again, name: `${el.tagName.toLowerCase()} "${name}"` };
    });
    if (!step) continue; // the focus left the page; the next Tab brings it back to the start
    if (step.again) return { reached, missing };
    reached++;
    const ringed = await page
      .waitForFunction((glow) => getComputedStyle(document.activeElement).boxShadow.includes(glow), GLOW, { timeout: 5_000 })
      .then(() => true, () => false);
    if (!ringed) missing.push(step.name);
  }
  throw new Error(`the focus did not come round within ${limit} presses of Tab`);
}

describe("what the screens let a user reach", () => {
  it("opens each card's menu above the cards below it, so Delete on the first of three deletes it", async () => {
    const { context, page, pageErrors } = await openApp(own);
    for (const [name, port] of [["alpha.localhost", 3101], ["bravo.localhost", 3102], ["charlie.localhost", 3103]]) {
      const made = await invoke(page, "create_domain", { request: { name, targetHost: "127.0.0.1", targetPort: port } });
      assert.equal(made.ok, true, made.error);
    }
    await openScreen(page, "Domains");
    await page.getByText("3 domains configured", { exact: true }).waitFor();
    const cards = page.getByTestId("domain-card");
    // The cards come in the core's order; the first one on the screen is the one the test uses.
    const first = (await cards.first().locator("span.truncate").first().innerText()).trim();
    await page.waitForTimeout(450); // the cards' entrance ends
    await cards.first().getByRole("button", { name: "Domain actions" }).click();
    const menu = page.getByRole("menu");
    assert.equal(await reachable(menu.getByRole("menuitem", { name: "Edit" })), true);
    assert.equal(await reachable(menu.getByRole("menuitem", { name: "Delete" })), true);
    await shoot(page, "domains-menu", async () => {
      if (!(await menu.isVisible())) await cards.first().getByRole("button", { name: "Domain actions" }).click();
    });
    await menu.getByRole("menuitem", { name: "Delete" }).click();
    const confirm = page.getByRole("dialog", { name: "Delete Domain" });
    await confirm.getByText(first, { exact: true }).waitFor();
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await toast(page, `Domain ${first} deleted`);
    await page.getByText("2 domains configured", { exact: true }).waitFor();
    const left = await invoke(page, "list_domains");
    assert.equal(left.value.length, 2);
    assert.ok(!left.value.some((d) => d.name === first), `${first} is still stored`);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("shows the focus ring on every control reached with Tab, on every screen and in the dialogs", async () => {
    const { context, page, pageErrors } = await openApp(own, { onboarded: false });
    const made = await invoke(page, "create_domain", { request: { name: "focus", targetHost: "127.0.0.1", targetPort: 3104 } });
    assert.equal(made.ok, true, made.error);
    const intro = page.getByRole("dialog");
    await intro.getByRole("heading", { name: "Welcome to PondWisp" }).waitFor();
    const missing = {};
    const walk = async (where) => {
      const { reached, missing: bare } = await tabThrough(page);
      assert.ok(reached >= 3, `only ${reached} controls reached on ${where}`);
      if (bare.length) missing[where] = bare;
    };
    await walk("the introduction");
    await intro.getByRole("button", { name: "Skip" }).click();
    await intro.waitFor({ state: "detached" });

    const screens = [
      ["Dashboard", "Welcome to PondWisp"],
      ["Domains", "Add Domain"],
      ["Tunnels", "No tunnels configured"],
      ["Webhooks", "No webhooks yet"],
      ["Ports", "Port Lookup"],
      ["Certificates", "Domain Certificates"],
      ["Settings", "Launch at startup"],
    ];
    for (const [label, text] of screens) {
      await openScreen(page, label);
      await expectScreen(page, label, text);
      await walk(label);
    }
    // The ring as a person sees it, after the keyboard moved the focus: a card, a primary button.
    await openScreen(page, "Dashboard");
    await page.keyboard.press("Tab");
    await shoot(page, "dashboard-focus", () => page.getByRole("button", { name: /^Tunnels/ }).focus());
    await openScreen(page, "Domains");
    await page.keyboard.press("Tab");
    await shoot(page, "domains-focus", () => page.getByRole("button", { name: "Add Domain", exact: true }).first().focus());

    await openScreen(page, "Domains");
    await page.getByRole("button", { name: "Add Domain", exact: true }).first().click();
    await page.getByRole("dialog", { name: "New Domain" }).waitFor();
    await walk("New Domain");
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("domain-card").last().getByRole("button", { name: "Domain actions" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByRole("dialog", { name: "Delete Domain" }).waitFor();
    await walk("Delete Domain");
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();

    await openScreen(page, "Tunnels");
    await page.getByRole("main").getByRole("button", { name: "New Tunnel" }).click();
    await page.getByRole("dialog", { name: "Create New Tunnel" }).waitFor();
    await walk("Create New Tunnel");

    assert.deepEqual(missing, {});
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("at 900x600 keeps a card's address whole and the domain form's buttons in view, clear of the toasts", async () => {
    const { context, page, pageErrors } = await openApp(own, { viewport: SIZES[1] });
    const made = await invoke(page, "create_domain", {
      request: { name: "storefront", targetHost: "127.0.0.1", targetPort: 13000, targetHttps: true },
    });
    assert.equal(made.ok, true, made.error);
    const taken = await invoke(page, "create_domain", { request: { name: "shop", targetHost: "127.0.0.1", targetPort: 3000 } });
    assert.equal(taken.ok, true, taken.error);
    const stored = (await invoke(page, "list_domains")).value.length;
    await openScreen(page, "Domains");
    const card = domainCard(page, "storefront.localhost");
    const address = card.getByText("https://storefront.localhost → 127.0.0.1:13000", { exact: true });
    await address.waitFor();
    await page.mouse.move(1, 1);
    assert.equal(await address.evaluate((el) => el.scrollWidth <= el.clientWidth), true, "the address is cut");
    await card.hover();
    await card.getByRole("button", { name: "Copy URL" }).waitFor({ state: "visible" });
    await page.mouse.move(1, 1);
    await shoot(page, "domains-narrow");

    // Validation messages lengthen the form; its buttons stay in view.
    await page.getByRole("button", { name: "Add Domain", exact: true }).first().click();
    const dialog = page.getByRole("dialog", { name: "New Domain" });
    await dialog.getByLabel("Port", { exact: true }).fill("0");
    await dialog.getByRole("button", { name: "Create Domain" }).click();
    await dialog.getByText("Domain name is required", { exact: true }).waitFor();
    await dialog.getByText("Port must be between 1 and 65535", { exact: true }).waitFor();
    const cancel = dialog.getByRole("button", { name: "Cancel" });
    const submit = dialog.getByRole("button", { name: "Create Domain" });
    await page.waitForTimeout(450); // the dialog's entrance ends
    assert.equal(await reachable(cancel), true, "Cancel is out of reach");
    assert.equal(await reachable(submit), true, "Create Domain is out of reach");
    await shoot(page, "domains-form-invalid");
    await page.setViewportSize(SIZES[1]);

    // A name already in use: the core's text, which opens with the screen's prefix, shows it once.
    await dialog.getByLabel("Domain Name").fill("shop");
    await dialog.getByLabel("Port", { exact: true }).fill("3000");
    await submit.click();
    const failure = page.getByRole("alert");
    await failure.waitFor();
    const text = (await failure.innerText()).trim();
    assert.equal(text, 'Failed to save domain: full domain name "shop.localhost" is already used by the domain "shop"');
    await eventually(async () => {
      const toastBox = await box(failure);
      const clear = !overlaps(toastBox, await box(submit)) && !overlaps(toastBox, await box(cancel));
      return clear && (await reachable(submit)) && (await reachable(cancel)) ? true : undefined;
    }, { ms: 5_000, what: "the form's buttons clear of the error toast" });
    await page.screenshot({ path: join(artifacts, "e2e-screens-domains-form-toast-900x600.png") });
    assert.equal((await invoke(page, "list_domains")).value.length, stored);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  it("moves a dashboard card's arrow 4 px to the right under the pointer", async () => {
    const { context, page } = await openApp(own);
    await expectScreen(page, "Dashboard", "Welcome to PondWisp");
    const card = page.getByRole("button", { name: /^Domains/ });
    const arrow = card.locator("svg").last();
    await page.waitForTimeout(450); // the cards' entrance ends
    await card.hover();
    await eventually(async () => {
      const moved = await arrow.evaluate((el) => el.getAnimations().length === 0 && getComputedStyle(el).translate);
      return moved === "4px" ? true : undefined;
    }, { ms: 5_000, what: "the arrow moved by 4px" }).catch(async (e) => {
      throw new Error(`${e.message}; it moved by ${await arrow.evaluate((el) => getComputedStyle(el).translate)}`);
    });
    await context.close();
  });

  it("reads the authority's trust again after an attempt to trust it, also a cancelled one", async () => {
    // The keychain prompt is dismissed in the core's runs; meanwhile the authority gains admin
    // trust in the System keychain from elsewhere, through the same keychain stand-in.
    const keychains = mkdtempSync(join(tmpdir(), "pw-e2e-keychains-"));
    const cancelling = await startBridge({ env: { PONDWISP_SECURITY_AUTH: "cancel", PONDWISP_SECURITY_DIR: keychains } });
    try {
      const { context, page, pageErrors } = await openApp(cancelling);
      await openScreen(page, "Certificates");
      const ca = page.getByTestId("ca-card");
      await ca.getByText("Not Trusted", { exact: true }).waitFor();
      const caFile = await invoke(page, "get_ca_path");
      assert.equal(caFile.ok, true, caFile.error);
      execFileSync(join(dirname(process.env.PW_TESTBRIDGE), "tools", "security"),
        ["add-trusted-cert", "-d", "-r", "trustRoot", "-k", "/Library/Keychains/System.keychain", caFile.value],
        { env: { ...process.env, PONDWISP_SECURITY_AUTH: "allow", PONDWISP_SECURITY_DIR: keychains } });
      assert.deepEqual(await invoke(page, "is_ca_trusted"), { ok: true, value: true });

      await ca.getByRole("button", { name: "Trust Certificate" }).click();
      await ca.getByText("Trusted", { exact: true }).waitFor({ timeout: 10_000 });
      await ca.getByRole("button", { name: "Untrust" }).waitFor();
      assert.equal(await page.getByRole("alert").count(), 0); // a dismissed prompt shows nothing
      assert.deepEqual(pageErrors, []);
      await context.close();
    } finally {
      await cancelling.stop();
      rmSync(keychains, { recursive: true, force: true });
    }
  });
});

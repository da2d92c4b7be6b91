// The Settings screen's update path in Chromium, through the test bridge: "Check for Updates",
// "Update Now", the progress channel, up to the restart. Driven by
// apps/desktop/core/tests/framework/updater_e2e_test.cpp, which serves the update:
//   node e2e/update-flow.mjs <testbridge> <data-dir> <screenshot.png> [bridge options...]
// Prints one line "UPDATE-FLOW <json>" and exits 0 when the page reached "Restarting..." and
// the bridge ended on a restart request.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { chromium } from "playwright-core";

const [bridgePath, dataDir, screenshot, ...bridgeArgs] = process.argv.slice(2);
const report = { steps: [], channel: [], toasts: [], pageErrors: [], outside: [], bridge: [] };
const done = (code) => {
  console.log("UPDATE-FLOW " + JSON.stringify(report));
  process.exit(code);
};
const step = (s) => report.steps.push(s);

const bridge = spawn(bridgePath, ["--data-dir", dataDir, ...bridgeArgs], { stdio: ["ignore", "pipe", "pipe"] });
bridge.stderr.on("data", (d) => report.bridge.push(String(d)));
const ended = new Promise((resolve) => bridge.on("exit", (code) => resolve(code)));
let restartLine = false;
const loginUrl = await new Promise((resolve) => {
  createInterface({ input: bridge.stdout }).on("line", (line) => {
    report.bridge.push(line);
    if (line === "PONDWISP_TESTBRIDGE_RESTART") restartLine = true;
    const m = /^PONDWISP_TESTBRIDGE (\S+)$/.exec(line);
    if (m) resolve(m[1]);
  });
  ended.then(() => resolve(null));
});
if (!loginUrl) done(1);
const origin = new URL(loginUrl).origin;

const browser = await chromium.launch({
  executablePath: process.env.PW_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
let code = 1;
try {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript(() => localStorage.setItem("pondwisp_onboarding_completed", "true"));
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + "/")) return route.continue();
    report.outside.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  page.on("pageerror", (e) => report.pageErrors.push(String(e)));
  // What the core pushes on the page's progress channel, as the page receives it.
  page.on("websocket", (ws) =>
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.event === "__channel__") report.channel.push(m.payload.message);
      } catch {}
    }),
  );

  await page.goto(loginUrl);
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Settings", exact: true }).click();
  await page.getByText("v0.1.30", { exact: true }).first().waitFor();
  step("settings");

  await page.getByRole("button", { name: "Check for Updates" }).click();
  await page.getByText("v0.1.31 available", { exact: true }).waitFor({ timeout: 30_000 });
  report.toasts.push(await page.getByText("Update v0.1.31 available", { exact: true }).innerText());
  step("available");

  await page.getByRole("button", { name: "Update Now" }).click();
  await page.getByText("Restarting...", { exact: true }).waitFor({ timeout: 60_000 });
  step("restarting");
  await page.screenshot({ path: screenshot });

  const exit = await Promise.race([ended, new Promise((r) => setTimeout(() => r("still running"), 30_000))]);
  report.bridgeExit = exit;
  report.restartRequested = restartLine;
  if (restartLine && exit === 0) code = 0;
} catch (e) {
  report.failure = String(e);
} finally {
  await browser.close();
  if (bridge.exitCode === null) bridge.kill("SIGTERM");
}
done(code);

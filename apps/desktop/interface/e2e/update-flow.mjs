// The Settings screen's update path in Chromium, through the test bridge: "Check for Updates",
// "Update Now", the progress channel, up to the restart. Driven by
// apps/desktop/core/tests/framework/updater_e2e_test.cpp, which serves the update:
//   node e2e/update-flow.mjs <testbridge> <data-dir> <screenshot.png> [bridge options...]
// Prints one line "UPDATE-FLOW <json>" and exits 0 when the page reached "Restarting..." and
// the bridge ended on a restart request.
import { launchBrowser, newPage, openScreen, shutdown, startBridge } from "./harness.mjs";

const [bridgePath, dataDir, screenshot, ...bridgeArgs] = process.argv.slice(2);
const report = { steps: [], channel: [], toasts: [], pageErrors: [], outside: [], bridge: [] };
const done = (code) => {
  console.log("UPDATE-FLOW " + JSON.stringify(report));
  process.exit(code);
};
const step = (s) => report.steps.push(s);

let bridge;
try {
  bridge = await startBridge({ program: bridgePath, dataDir, args: bridgeArgs });
} catch (e) {
  report.bridge.push(String(e));
  done(1);
}
const browser = await launchBrowser();
let code = 1;
try {
  const { page, outside, pageErrors } = await newPage(browser, bridge.origin);
  report.outside = outside;
  report.pageErrors = pageErrors;
  // What the core pushes on the page's progress channel, as the page receives it.
  page.on("websocket", (ws) =>
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.event === "__channel__") report.channel.push(m.payload.message);
      } catch {}
    }),
  );

  await page.goto(bridge.loginUrl);
  await openScreen(page, "Settings");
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

  const exit = await Promise.race([bridge.exited, new Promise((r) => setTimeout(() => r("still running"), 30_000))]);
  report.bridgeExit = exit;
  report.restartRequested = bridge.lines.includes("PONDWISP_TESTBRIDGE_RESTART");
  if (report.restartRequested && exit === 0) code = 0;
} catch (e) {
  report.failure = String(e);
} finally {
  report.bridge = bridge.log;
  await shutdown({ browser, bridge });
}
done(code);

import { afterEach, describe, expect, it, vi } from "vitest";

import * as bridge from "../test/mockBridge";
import { installLinkHandler } from "./links";

vi.mock("./bridge", () => import("../test/mockBridge"));

let remove: () => void = () => {};
afterEach(() => {
  remove();
  document.body.innerHTML = "";
  bridge.resetBridge();
});

function clickLink(href: string, target?: string) {
  const a = document.createElement("a");
  a.href = href;
  if (target) a.target = target;
  a.textContent = "link";
  document.body.append(a);
  const event = new MouseEvent("click", { bubbles: true, cancelable: true });
  a.dispatchEvent(event);
  return event.defaultPrevented;
}

describe("link handler", () => {
  it.each([
    ["https://abc.tunnel.example/", "_blank", true],
    ["http://api.localhost", "_blank", true],
    ["mailto:dev@example.com", "_blank", true],
    ["tel:12345", "_blank", true],
    ["https://abc.tunnel.example/", undefined, false],
    ["javascript:alert(1)", "_blank", false],
    ["file:///etc/passwd", "_blank", false],
  ])("%s (target %s) goes to the system opener: %s", (href, target, external) => {
    bridge.answer({ "plugin:shell|open": null });
    remove = installLinkHandler();
    expect(clickLink(href, target)).toBe(external);
    expect(bridge.calls("plugin:shell|open")).toEqual(external ? [["plugin:shell|open", { path: href }]] : []);
  });
});

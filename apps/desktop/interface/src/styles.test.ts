// @vitest-environment node
import { readFileSync } from "node:fs";

import { describe, expect, it } from "vitest";

const css = readFileSync(new URL("./styles.css", import.meta.url), "utf8");

function rootTokens(text: string): Map<string, string> {
  const root = /:root\s*\{([^}]*)\}/.exec(text);
  const tokens = new Map<string, string>();
  for (const m of (root?.[1] ?? "").matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) tokens.set(m[1], m[2].trim());
  return tokens;
}

function rule(selector: string): string {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const m = new RegExp(`(?:^|\\s)${escaped}\\s*\\{([^}]*)\\}`, "m").exec(css);
  return (m?.[1] ?? "").replace(/\s+/g, " ").trim();
}

describe("design tokens", () => {
  const tokens = rootTokens(css);

  it.each([
    ["--stripe", "#635BFF"],
    ["--stripe-light", "#7A73FF"],
    ["--stripe-dark", "#4B44CC"],
    ["--stripe-50", "#F5F5FF"],
    ["--stripe-100", "#EBEBFF"],
    ["--surface-0", "#FFFFFF"],
    ["--surface-1", "#FAFBFC"],
    ["--surface-2", "#F4F5F7"],
    ["--surface-3", "#EBECF0"],
    ["--sidebar-bg", "rgba(250, 251, 252, .85)"],
    ["--sidebar-border", "rgba(0, 0, 0, .06)"],
    ["--text-primary", "#1A1F36"],
    ["--text-secondary", "#4F566B"],
    ["--text-tertiary", "#8792A2"],
    ["--text-quaternary", "#A3ACB9"],
    ["--border-light", "rgba(0, 0, 0, .06)"],
    ["--border-medium", "rgba(0, 0, 0, .1)"],
    ["--border-focus", "rgba(99, 91, 255, .4)"],
    ["--success", "#30D158"],
    ["--success-bg", "rgba(48, 209, 88, .12)"],
    ["--warning", "#FF9F0A"],
    ["--warning-bg", "rgba(255, 159, 10, .12)"],
    ["--error", "#FF453A"],
    ["--error-bg", "rgba(255, 69, 58, .12)"],
    ["--info", "#0A84FF"],
    ["--info-bg", "rgba(10, 132, 255, .12)"],
    ["--shadow-xs", "0 1px 2px rgba(0, 0, 0, .04)"],
    ["--shadow-sm", "0 1px 3px rgba(0, 0, 0, .06), 0 1px 2px rgba(0, 0, 0, .04)"],
    ["--shadow-md", "0 4px 8px -2px rgba(0, 0, 0, .08), 0 2px 4px -2px rgba(0, 0, 0, .04)"],
    ["--shadow-lg", "0 12px 24px -4px rgba(0, 0, 0, .1), 0 4px 8px -2px rgba(0, 0, 0, .04)"],
    ["--shadow-xl", "0 24px 48px -8px rgba(0, 0, 0, .12), 0 8px 16px -4px rgba(0, 0, 0, .06)"],
    ["--shadow-glow", "0 0 0 3px rgba(99, 91, 255, .15)"],
    ["--ease-out-expo", "cubic-bezier(.16, 1, .3, 1)"],
    ["--ease-spring", "cubic-bezier(.34, 1.56, .64, 1)"],
    ["--radius-sm", "6px"],
    ["--radius-md", "8px"],
    ["--radius-lg", "12px"],
    ["--radius-xl", "16px"],
    ["--radius-full", "9999px"],
  ])("%s is %s", (name, value) => {
    expect(tokens.get(name)).toBe(value);
  });

  it("has no token beyond the table", () => {
    expect(tokens.size).toBe(39);
  });
});

describe("named classes", () => {
  it.each([
    [".method-get", "background: #30D1581F; color: #28A745;"],
    [".method-post", "background: #0A84FF1F; color: #007BFF;"],
    [".method-put", "background: #FF9F0A1F; color: #FD7E14;"],
    [".method-patch", "background: #AF52DE1F; color: #6F42C1;"],
    [".method-delete", "background: #FF453A1F; color: #DC3545;"],
    [".method-other", "background: #F3F4F6; color: #4B5563;"],
    [".status-2xx", "color: var(--success);"],
    [".status-3xx", "color: var(--info);"],
    [".status-4xx", "color: var(--warning);"],
    [".status-5xx", "color: var(--error);"],
    [".gradient-stripe", "background: linear-gradient(135deg, var(--stripe) 0%, var(--stripe-light) 100%);"],
    [".animate-fade-in", "animation: pw-fade-in 0.2s var(--ease-out-expo) both;"],
    [".stagger-children > *", "animation: pw-slide-up 0.4s var(--ease-out-expo) backwards;"],
  ])("%s", (selector, body) => {
    expect(rule(selector)).toBe(body);
  });

  it("staggers the first eight children by 50 ms", () => {
    for (let n = 1; n <= 8; n++) {
      expect(rule(`.stagger-children > :nth-child(${n})`)).toBe(`animation-delay: ${(n - 1) * 50}ms;`);
    }
    expect(css).not.toContain(":nth-child(9)");
  });

  it("sets the base styles", () => {
    expect(rule("html")).toContain("font-size: 14px;");
    expect(rule("::selection")).toBe("background: #635BFF33;");
    expect(rule(":focus-visible")).toBe("outline: none; box-shadow: var(--shadow-glow); --tw-ring-shadow: var(--shadow-glow);");
    expect(rule("::-webkit-scrollbar")).toBe("width: 8px; height: 8px;");
  });

  it("bundles Inter 400-700 and JetBrains Mono 400/500, loading nothing from outside", () => {
    const faces = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => {
      const body = m[1];
      return {
        family: /font-family:\s*"([^"]+)"/.exec(body)?.[1],
        weight: /font-weight:\s*(\d+)/.exec(body)?.[1],
        swap: /font-display:\s*swap/.test(body),
        local: /url\("@fontsource\/[^"]+\.woff2"\)/.test(body),
      };
    });
    expect(faces.map((f) => `${f.family} ${f.weight}`)).toEqual([
      "Inter 400",
      "Inter 500",
      "Inter 600",
      "Inter 700",
      "JetBrains Mono 400",
      "JetBrains Mono 500",
    ]);
    expect(faces.every((f) => f.swap && f.local)).toBe(true);
    expect(css).not.toMatch(/https?:\/\//);
  });
});

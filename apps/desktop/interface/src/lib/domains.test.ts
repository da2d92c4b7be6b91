import { describe, expect, it } from "vitest";

import type { Domain } from "./types";
import {
  countLine,
  domainAddress,
  domainGroup,
  filterDomains,
  fullName,
  groupChips,
  parseWholePort,
  shortName,
  validateDomainForm,
} from "./domains";

const d = (name: string, over: Partial<Domain> = {}): Domain => ({
  id: name,
  name,
  targetHost: "localhost",
  targetPort: 3000,
  targetHttps: false,
  enabled: true,
  status: "active",
  createdAt: "",
  updatedAt: "",
  ...over,
});

describe("domain names", () => {
  it.each([
    ["shop", "shop.localhost", "shop"],
    ["shop.localhost", "shop.localhost", "shop"],
    ["shop.localhost.localhost", "shop.localhost.localhost", "shop.localhost"],
  ])("%s → full %s, form %s", (name, full, short) => {
    expect(fullName(name)).toBe(full);
    expect(shortName(name)).toBe(short);
  });

  it("builds the address from the HTTPS flag without a port", () => {
    expect(domainAddress(d("shop.localhost", { targetHttps: true }))).toBe("https://shop.localhost");
    expect(domainAddress(d("shop", { targetPort: 8443 }))).toBe("http://shop.localhost");
  });

  it.each([
    ["shop.localhost", "shop"],
    ["api.shop.localhost", "shop"],
    ["web.shop", "shop"],
    ["blog", "blog"],
  ])("%s is in group %s", (name, group) => expect(domainGroup(name)).toBe(group));
});

describe("chips, filter and count", () => {
  const list = [d("shop.localhost"), d("api.shop.localhost", { targetPort: 13000 }), d("blog.localhost", { targetHost: "Api-Host" })];

  it("orders groups by size, then by name", () => {
    expect(groupChips(list)).toEqual([
      { group: "shop", count: 2 },
      { group: "blog", count: 1 },
    ]);
    expect(groupChips([d("b"), d("a"), d("c.b")])).toEqual([
      { group: "b", count: 2 },
      { group: "a", count: 1 },
    ]);
  });

  it.each([
    ["", null, ["shop.localhost", "api.shop.localhost", "blog.localhost"]],
    ["   ", null, ["shop.localhost", "api.shop.localhost", "blog.localhost"]],
    ["api", "shop", ["api.shop.localhost"]],
    ["API", null, ["api.shop.localhost", "blog.localhost"]],
    ["3000", null, ["shop.localhost", "api.shop.localhost", "blog.localhost"]],
    ["13000", null, ["api.shop.localhost"]],
    [" shop", null, []],
  ])("filter %j in group %s", (text, group, names) => {
    expect(filterDomains(list, text, group).map((x) => x.name)).toEqual(names);
  });

  it.each([
    [3, 3, "3 domains configured"],
    [1, 1, "1 domain configured"],
    [0, 0, "0 domains configured"],
    [1, 3, "1 of 3 domains"],
    [0, 1, "0 of 1 domain"],
  ])("%i shown of %i reads %s", (shown, total, text) => expect(countLine(shown, total)).toBe(text));
});

describe("domain form validation", () => {
  const nameError = "Only letters, numbers, hyphens, and dots allowed";
  it.each([
    ["", "Domain name is required"],
    ["  ", "Domain name is required"],
    ["my app", nameError],
    [".shop", nameError],
    ["shop.", nameError],
    ["a..b", nameError],
    ["my_app", nameError],
    ["a-.b", undefined],
    ["shop.localhost", undefined],
  ])("name %j → %s", (name, message) => expect(validateDomainForm(name, "3000").name).toBe(message));

  it.each([
    ["3000", undefined],
    [" 3000 ", undefined],
    ["1", undefined],
    ["65535", undefined],
    ["0", "Port must be between 1 and 65535"],
    ["65536", "Port must be between 1 and 65535"],
    ["", "Valid port number required"],
    ["abc", "Valid port number required"],
    ["3000.5", "Valid port number required"],
    ["1e3", "Valid port number required"],
    ["0x10", "Valid port number required"],
    ["-1", "Valid port number required"],
  ])("port %j → %s", (port, message) => expect(validateDomainForm("shop", port).port).toBe(message));

  it("reads a whole port with blanks around it", () => {
    expect(parseWholePort(" 8080 ")).toBe(8080);
    expect(parseWholePort("8080.0")).toBeNull();
  });
});

import { describe, expect, it } from "vitest";

import { isValidPort } from "../hooks/queries";
import type { FavoritePort } from "./types";
import { activeLine, favoriteTitle, filterFavorites, readPort } from "./ports";

const fav = (port: number, name: string | null, listening = false): FavoritePort => ({
  id: `f${port}`,
  port,
  name,
  createdAt: "",
  status: listening ? { port, pid: 42, processName: "node", command: "node server.js" } : null,
});

describe("port fields", () => {
  it.each([
    ["3000", 3000, true],
    ["8080.5", 8080, true],
    ["1", 1, true],
    ["65535", 65535, true],
    ["0", 0, false],
    ["65536", 65536, false],
    ["-5", -5, false],
    ["", NaN, false],
    ["abc", NaN, false],
    ["12abc", 12, true],
  ])("%j reads as %d (valid: %s)", (text, n, valid) => {
    expect(readPort(text)).toBe(n);
    expect(isValidPort(readPort(text))).toBe(valid);
  });
});

describe("favourites", () => {
  it.each([
    [[], "0 active processes on 0 favorite ports"],
    [[fav(3000, null, true)], "1 active process on 1 favorite port"],
    [[fav(3000, null, true), fav(5432, "DB")], "1 active process on 2 favorite ports"],
    [[fav(3000, null, true), fav(5432, "DB", true)], "2 active processes on 2 favorite ports"],
  ])("count line %#", (list, text) => expect(activeLine(list)).toBe(text));

  it("filters by port text or lower-cased name", () => {
    const list = [fav(3000, "Dev Server"), fav(13000, null), fav(5432, "Database")];
    expect(filterFavorites(list, "").map((f) => f.port)).toEqual([3000, 13000, 5432]);
    expect(filterFavorites(list, "3000").map((f) => f.port)).toEqual([3000, 13000]);
    expect(filterFavorites(list, "DATA").map((f) => f.port)).toEqual([5432]);
    expect(filterFavorites(list, "9").map((f) => f.port)).toEqual([]);
  });

  it("titles a favourite by its name or its port", () => {
    expect(favoriteTitle(fav(3000, "Web"))).toBe("Web");
    expect(favoriteTitle(fav(3000, null))).toBe("Port 3000");
  });
});

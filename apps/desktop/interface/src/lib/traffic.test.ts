import { describe, expect, it } from "vitest";

import { addEntry, curlCommand, decodeBody, filterEntries, MAX_ENTRIES, prettyBody, queryRows, shellQuote } from "./traffic";

const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

describe("live lists", () => {
  it("puts new entries first, ignores a known id and keeps the newest 500", () => {
    let list: readonly { id: string }[] = [];
    for (let i = 0; i < MAX_ENTRIES + 1; i++) list = addEntry(list, { id: `r${i}` });
    expect(list).toHaveLength(MAX_ENTRIES);
    expect(list[0].id).toBe("r500");
    expect(list.at(-1)!.id).toBe("r1");
    expect(addEntry(list, { id: "r250" })).toBe(list);
  });

  it("filters by path or method, ignoring case", () => {
    const list = [
      { id: "1", method: "GET", path: "/API/users" },
      { id: "2", method: "POST", path: "/hooks" },
    ];
    expect(filterEntries(list, "api").map((e) => e.id)).toEqual(["1"]);
    expect(filterEntries(list, "post").map((e) => e.id)).toEqual(["2"]);
    expect(filterEntries(list, "").map((e) => e.id)).toEqual(["1", "2"]);
    expect(filterEntries(list, "nothing")).toEqual([]);
  });
});

describe("bodies", () => {
  it.each([
    [b64("héllo wörld ✓"), "héllo wörld ✓"],
    [b64('{"a":1}'), '{"a":1}'],
    ["/w==", "\u00ff"],
    ["not base64!", "not base64!"],
    ["aGk", "aGk"],
    ["", ""],
  ])("decodes %j as %j", (body, text) => expect(decodeBody(body)).toBe(text));

  it("re-indents JSON and leaves other text alone", () => {
    expect(prettyBody('{"a":{"b":[1,2]}}')).toBe('{\n  "a": {\n    "b": [\n      1,\n      2\n    ]\n  }\n}');
    expect(prettyBody("plain <b>text</b>")).toBe("plain <b>text</b>");
  });
});

describe("cURL", () => {
  it.each([
    ["no body, skipped headers", "GET", "https://t.example/p", { Host: "t", Accept: "*/*", Connection: "close" }, null,
      "curl -X GET 'https://t.example/p' \\\n  -H 'Accept: */*'"],
    ["a quote in a value and the body", "POST", "/it's", { "X-Note": "don't" }, '{"msg":"it\'s"}',
      "curl -X POST '/it'\\''s' \\\n  -H 'X-Note: don'\\''t' \\\n  -d '{\"msg\":\"it'\\''s\"}'"],
    ["a hostile method", "GET;rm -rf", "/", {}, null, "curl -X 'GET;rm -rf' '/'"],
    ["a UTF-8 body", "PUT", "/u", { "CONTENT-LENGTH": "3" }, "ünï", "curl -X PUT '/u' \\\n  -d 'ünï'"],
  ])("%s", (_label, method, url, headers, body, text) => expect(curlCommand(method, url, headers, body)).toBe(text));

  it("quotes so that a shell gets the value back", () => {
    expect(shellQuote("a'b")).toBe("'a'\\''b'");
  });
});

describe("query rows", () => {
  it.each([
    ["a=1&b=x=y&c", [["a", "1"], ["b", "x=y"], ["c", ""]]],
    ["q=caf%C3%A9&plus=a+b", [["q", "café"], ["plus", "a+b"]]],
    ["bad=%E0%A4%A&ok=%41", [["bad", "%E0%A4%A"], ["ok", "A"]]],
    ["%zz=1", [["%zz", "1"]]],
  ])("%s", (query, rows) => expect(queryRows(query)).toEqual(rows));
});

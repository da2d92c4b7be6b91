import { describe, expect, it } from "vitest";

import { MAX_DEPTH, reindentJson } from "./json";

describe("reindentJson", () => {
  // Where JSON.parse and JSON.stringify keep every token, the layout is theirs.
  it.each([
    '{"a":{"b":[1,2]}}',
    "[]",
    "{}",
    '{"a":[],"b":{},"c":[{}],"d":[[]]}',
    '  [ 1 , "two" , true , false , null , -350 ]  ',
    '"just a string"',
    "42",
    "null",
    '{"nested":{"deeper":{"deepest":[1,[2,[3]]]}},"k":"v"}',
    '{"text":"braces { } [ ] , : inside"}',
    '\t{\r\n"a"\n:\n1\n}\n',
  ])("lays out %j as JSON.stringify does", (text) => {
    expect(reindentJson(text)).toBe(JSON.stringify(JSON.parse(text), null, 2));
  });

  it.each([
    ["a 64-bit id", '{"id":12345678901234567890}', '{\n  "id": 12345678901234567890\n}'],
    ["a long fraction", "[0.1000000000000000055511151231257827]", "[\n  0.1000000000000000055511151231257827\n]"],
    ["exponents and minus zero", "[1E+2,-0,1e-7]", "[\n  1E+2,\n  -0,\n  1e-7\n]"],
    ["escapes", '["\\u003c\\/b>","\\"q\\"","\\ud83d\\ude00"]', '[\n  "\\u003c\\/b>",\n  "\\"q\\"",\n  "\\ud83d\\ude00"\n]'],
    ["key order with integer-like keys", '{"b":1,"2":2}', '{\n  "b": 1,\n  "2": 2\n}'],
    ["a repeated key", '{"a":1,"a":2}', '{\n  "a": 1,\n  "a": 2\n}'],
  ])("keeps %s as written", (_label, text, shown) => {
    expect(reindentJson(text)).toBe(shown);
  });

  it.each([
    "",
    "   ",
    "{",
    "[1,]",
    '{"a":1,}',
    "{a:1}",
    "{'a':1}",
    '{"a" 1}',
    '{"a":}',
    "[1 2]",
    "01",
    "1.",
    ".5",
    "+1",
    "-",
    "1e",
    "NaN",
    "Infinity",
    "tru",
    "truex",
    '"unterminated',
    '"raw\ncontrol"',
    '"bad \\x escape"',
    '"\\u12G4"',
    "[1]]",
    "{}{}",
    "1 2",
    "\u00a0[]",
    "plain <b>text</b>",
  ])("refuses %j", (text) => {
    expect(reindentJson(text)).toBeNull();
    expect(() => JSON.parse(text)).toThrow();
  });

  it("shows nesting past its limit as it came, without running out of stack", () => {
    const deep = "[".repeat(MAX_DEPTH) + "]".repeat(MAX_DEPTH);
    expect(reindentJson(deep)).not.toBeNull();
    const deeper = "[".repeat(MAX_DEPTH + 1) + "]".repeat(MAX_DEPTH + 1);
    expect(reindentJson(deeper)).toBeNull();
    expect(reindentJson("[".repeat(200_000))).toBeNull();
  });

  it("reads a large body in one pass", () => {
    const big = JSON.stringify({ items: Array.from({ length: 20_000 }, (_, n) => ({ n, s: "x".repeat(20) })) });
    expect(reindentJson(big)).toBe(JSON.stringify(JSON.parse(big), null, 2));
  });
});

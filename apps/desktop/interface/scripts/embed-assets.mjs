#!/usr/bin/env node
// Writes the C++ source of the embedded asset table: every file of the interface's build
// output, compressed with Brotli, keyed by its path inside the output folder.
//   node scripts/embed-assets.mjs <dist-dir> <out.cpp>
// Builds the interface first when the output folder holds no page. The output file is only
// rewritten when its content changes, so an unchanged build recompiles nothing.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const [distArg, outArg] = process.argv.slice(2);
if (!distArg || !outArg) {
  console.error("usage: embed-assets.mjs <dist-dir> <out.cpp>");
  process.exit(2);
}
const dist = resolve(distArg);
const out = resolve(outArg);
const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");

if (!existsSync(join(dist, "index.html"))) {
  console.error(`[embed-assets] ${dist} holds no build; building the interface`);
  if (!existsSync(join(ui, "node_modules"))) execFileSync("npm", ["ci", "--no-audit", "--no-fund"], { cwd: ui, stdio: "inherit" });
  execFileSync("npx", ["--no-install", "vite", "build", "--logLevel", "warn", "--outDir", dist], { cwd: ui, stdio: "inherit" });
}

function walk(dir) {
  const files = [];
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    const st = statSync(p);
    if (st.isDirectory()) files.push(...walk(p));
    else if (st.isFile()) files.push(p);
  }
  return files;
}

const entries = walk(dist)
  .map((file) => {
    const plain = readFileSync(file);
    const compressed = brotliCompressSync(plain, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: plain.length,
      },
    });
    return { key: "/" + relative(dist, file).split(sep).join("/"), plain, compressed };
  })
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

// The bytes as string-literal pieces: printable ASCII as is, everything else as a
// three-digit octal escape (so a following digit never joins it).
function literal(buf) {
  const lines = [];
  let line = "";
  for (const b of buf) {
    const printable = b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f;
    line += printable ? String.fromCharCode(b) : "\\" + b.toString(8).padStart(3, "0");
    if (line.length >= 96) {
      lines.push(`    "${line}"`);
      line = "";
    }
  }
  if (line || lines.length === 0) lines.push(`    "${line}"`);
  return lines.join("\n");
}

const cString = (s) => JSON.stringify(s); // keys are plain ASCII paths

const scripts = entries.filter((e) => e.key.endsWith(".js"));
const digests = scripts.map((e) => `'sha256-${createHash("sha256").update(e.plain).digest("base64")}'`);

let src = `// Generated from the interface's build output by embed-assets.mjs. Do not edit.
#include <array>
#include <cstddef>
#include <string_view>

#include "framework/embedded_assets.hpp"

namespace pw {
namespace {
`;
entries.forEach((e, i) => {
  src += `\n// ${e.key}: ${e.plain.length} bytes, ${e.compressed.length} compressed\nconstexpr char kFile${i}[] =\n${literal(e.compressed)};\n`;
});
src += `
constexpr std::array<EmbeddedAsset, ${entries.length}> kAssets{{
${entries
  .map(
    (e, i) =>
      `    {${cString(e.key)}, {kFile${i}, sizeof kFile${i} - 1}, ${e.plain.length}},`,
  )
  .join("\n")}
}};

constexpr std::array<std::string_view, ${digests.length}> kScriptDigests{{
${digests.map((d) => `    ${cString(d)},`).join("\n")}
}};

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }
std::span<const std::string_view> embedded_script_digests() { return kScriptDigests; }

}  // namespace pw
`;

mkdirSync(dirname(out), { recursive: true });
if (!existsSync(out) || readFileSync(out, "utf8") !== src) writeFileSync(out, src);
const total = entries.reduce((n, e) => n + e.plain.length, 0);
const packed = entries.reduce((n, e) => n + e.compressed.length, 0);
console.log(`[embed-assets] ${entries.length} files, ${total} bytes, ${packed} compressed`);

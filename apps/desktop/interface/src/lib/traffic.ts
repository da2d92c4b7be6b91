// Captured requests: live lists, bodies, query tables and cURL commands.
import { reindentJson } from "./json";

/** Entries kept by an inspector: the newest first, at most this many. */
export const MAX_ENTRIES = 500;

/** Puts `entry` first unless one with its id is held; keeps at most MAX_ENTRIES. */
export function addEntry<T extends { id: string }>(list: readonly T[], entry: T): readonly T[] {
  if (list.some((e) => e.id === entry.id)) return list;
  return [entry, ...list].slice(0, MAX_ENTRIES);
}

/** Entries whose path or method contains the filter text, ignoring case. */
export function filterEntries<T extends { path: string; method: string }>(list: readonly T[], filter: string): T[] {
  const needle = filter.toLowerCase();
  if (needle === "") return [...list];
  return list.filter((e) => String(e.path).toLowerCase().includes(needle) || String(e.method).toLowerCase().includes(needle));
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/**
 * The text of a Base64 body: UTF-8 when the bytes are valid UTF-8, else one character per
 * byte; the text itself when it is not canonical Base64.
 */
export function decodeBody(body: string): string {
  if (!BASE64.test(body)) return body;
  let binary: string;
  try {
    binary = atob(body);
  } catch {
    return body;
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return binary;
  }
}

/** JSON re-indented by two spaces, its numbers and strings as written; anything else unchanged. */
export const prettyBody = (text: string): string => reindentJson(text) ?? text;

/** One word for a POSIX shell: single quotes, each inner quote written as '\''. */
export function shellQuote(value: string): string {
  return `'${value.replace(/'/g, `'\\''`)}'`;
}

const SKIPPED_HEADERS = new Set(["host", "connection", "content-length"]);

/** A cURL command that sends the request again exactly as captured. */
export function curlCommand(method: string, url: string, headers: Record<string, string>, body: string | null): string {
  const m = /^[A-Za-z]+$/.test(method) ? method : shellQuote(method);
  let text = `curl -X ${m} ${shellQuote(url)}`;
  for (const [name, value] of Object.entries(headers ?? {})) {
    if (SKIPPED_HEADERS.has(name.toLowerCase())) continue;
    text += ` \\\n  -H ${shellQuote(`${name}: ${value}`)}`;
  }
  if (body) text += ` \\\n  -d ${shellQuote(body)}`;
  return text;
}

function decodeComponent(piece: string): string {
  try {
    return decodeURIComponent(piece);
  } catch {
    return piece;
  }
}

/** Rows of a query string: split at "&", then at the first "="; "+" stays "+". */
export function queryRows(query: string): [string, string][] {
  return query.split("&").map((piece) => {
    const at = piece.indexOf("=");
    const name = at < 0 ? piece : piece.slice(0, at);
    const value = at < 0 ? "" : piece.slice(at + 1);
    return [decodeComponent(name), decodeComponent(value)];
  });
}

/** A path as a title: "/" for the empty path of a request to the bare URL. */
export const shownPath = (path: string) => path || "/";

/** "path?query", or the path alone for an empty query. */
export const pathWithQuery = (path: string, query: string | null | undefined) => (query ? `${path}?${query}` : path);

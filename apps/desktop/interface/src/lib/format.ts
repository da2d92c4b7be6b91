// Display text and badge classes shared by every screen.

/** "1 domain", "2 domains": the word takes an "s" unless the count is 1. */
export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** Only http(s) addresses become links or are handed to the system's opener. */
export const isWebUrl = (url: string | null | undefined): url is string => !!url && /^https?:\/\//i.test(url);

const DATE_STYLE: Intl.DateTimeFormatOptions = {
  month: "short",
  day: "numeric",
  hour: "numeric",
  minute: "2-digit",
  hour12: true,
};

/** "Dec 14, 3:05 PM" in the local time zone; "Invalid Date" for text that is no date. */
export function formatDate(value: string | Date): string {
  const date = value instanceof Date ? value : new Date(value);
  // Engines differ on the space before AM/PM (some use U+202F); always a plain space.
  return date.toLocaleString("en-US", DATE_STYLE).replace(/[\u202f\u00a0]/g, " ");
}

/** 250 → "250ms"; from 1000 on, seconds with two decimals: 1500 → "1.50s". */
export function formatDuration(ms: number): string {
  if (ms < 1000) return `${ms}ms`;
  return `${(ms / 1000).toFixed(2)}s`;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB"] as const;

/** 0 → "0 B", 1536 → "1.5 KB"; counts below 1 stay in B and counts past GB stay in GB. */
export function formatBytes(bytes: number): string {
  if (bytes === 0 || !Number.isFinite(bytes)) return "0 B";
  const k = 1024;
  const step = Math.floor(Math.log(Math.abs(bytes)) / Math.log(k));
  const i = Math.min(Math.max(step, 0), BYTE_UNITS.length - 1);
  const value = parseFloat((bytes / Math.pow(k, i)).toFixed(1));
  return `${value} ${BYTE_UNITS[i]}`;
}

const METHOD_CLASSES: Record<string, string> = {
  GET: "method-get",
  POST: "method-post",
  PUT: "method-put",
  PATCH: "method-patch",
  DELETE: "method-delete",
};

/** The badge class of an HTTP method, case-insensitive; the grey badge for any other. */
export function methodBadgeClass(method: string): string {
  return METHOD_CLASSES[String(method ?? "").toUpperCase()] ?? "method-other";
}

/** The text colour class of an HTTP status; everything outside 200-499 counts as 5xx. */
export function statusBadgeClass(status: number): string {
  if (status >= 200 && status < 300) return "status-2xx";
  if (status >= 300 && status < 400) return "status-3xx";
  if (status >= 400 && status < 500) return "status-4xx";
  return "status-5xx";
}

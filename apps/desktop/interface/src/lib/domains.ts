// Names, addresses, groups and the form rules of local domains.
import type { Domain } from "./types";

const SUFFIX = ".localhost";

/** The name with ".localhost" at its end, as the proxy routes it. */
export function fullName(name: string): string {
  return name.endsWith(SUFFIX) ? name : name + SUFFIX;
}

/** The name as the form shows it, without one ".localhost" ending. */
export function shortName(name: string): string {
  return name.endsWith(SUFFIX) ? name.slice(0, -SUFFIX.length) : name;
}

/** "https://shop.localhost" or "http://shop.localhost": no port, the helper serves 80 and 443. */
export function domainAddress(d: Pick<Domain, "name" | "targetHttps">): string {
  return `${d.targetHttps ? "https" : "http"}://${fullName(d.name)}`;
}

/** api.shop.localhost, web.shop.localhost and shop.localhost all belong to the group shop. */
export function domainGroup(name: string): string {
  const parts = shortName(fullName(name)).split(".");
  return parts.length > 1 ? parts[parts.length - 1] : parts[0];
}

export interface GroupChip {
  group: string;
  count: number;
}

/** Groups with their sizes, largest first, equal sizes by name. */
export function groupChips(domains: readonly Domain[]): GroupChip[] {
  const counts = new Map<string, number>();
  for (const d of domains) {
    const g = domainGroup(d.name);
    counts.set(g, (counts.get(g) ?? 0) + 1);
  }
  return [...counts]
    .map(([group, count]) => ({ group, count }))
    .sort((a, b) => b.count - a.count || (a.group < b.group ? -1 : a.group > b.group ? 1 : 0));
}

/** The domains that pass the group selection and the filter text (as typed, not trimmed). */
export function filterDomains(domains: readonly Domain[], filter: string, group: string | null): Domain[] {
  const needle = filter.trim() === "" ? null : filter.toLowerCase();
  return domains.filter((d) => {
    if (group !== null && domainGroup(d.name) !== group) return false;
    if (needle === null) return true;
    return (
      fullName(d.name).toLowerCase().includes(needle) ||
      d.targetHost.toLowerCase().includes(needle) ||
      String(d.targetPort).includes(needle)
    );
  });
}

/** "3 domains configured", or "1 of 3 domains" while filters hide some. */
export function countLine(shown: number, total: number): string {
  const noun = total === 1 ? "domain" : "domains";
  return shown === total ? `${total} ${noun} configured` : `${shown} of ${total} ${noun}`;
}

export interface DomainFormErrors {
  name?: string;
  port?: string;
}

const LABELS = /^[a-z0-9-]+(\.[a-z0-9-]+)*$/;

/** Only whole numbers: "3000.5", "1e3" and "0x10" are not ports. */
export function parseWholePort(text: string): number | null {
  const t = text.trim();
  return /^\d+$/.test(t) ? Number(t) : null;
}

export function validateDomainForm(name: string, port: string): DomainFormErrors {
  const errors: DomainFormErrors = {};
  if (name.trim() === "") errors.name = "Domain name is required";
  else if (!LABELS.test(name)) errors.name = "Only letters, numbers, hyphens, and dots allowed";
  const n = parseWholePort(port);
  if (n === null) errors.port = "Valid port number required";
  else if (n < 1 || n > 65535) errors.port = "Port must be between 1 and 65535";
  return errors;
}

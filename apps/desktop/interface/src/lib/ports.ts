// Reading port fields and the Ports screen's counts.
import type { FavoritePort } from "./types";

/** The field read as a base-10 integer from its leading digits (8080.5 is 8080); NaN otherwise. */
export function readPort(text: string): number {
  return parseInt(text, 10);
}

/** "2 active processes on 3 favorite ports". */
export function activeLine(favorites: readonly FavoritePort[]): string {
  const active = favorites.filter((f) => f.status !== null).length;
  const total = favorites.length;
  return `${active} active process${active === 1 ? "" : "es"} on ${total} favorite port${total === 1 ? "" : "s"}`;
}

/** All favourites for an empty text; else those whose port or lower-cased name contains it. */
export function filterFavorites(favorites: readonly FavoritePort[], text: string): FavoritePort[] {
  if (text === "") return [...favorites];
  const needle = text.toLowerCase();
  return favorites.filter((f) => String(f.port).includes(text) || (f.name ?? "").toLowerCase().includes(needle));
}

export const favoriteTitle = (f: Pick<FavoritePort, "name" | "port">) => f.name || `Port ${f.port}`;

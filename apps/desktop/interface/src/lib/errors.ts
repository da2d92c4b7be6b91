/** The text of a failed call: the core rejects with plain strings, the page with errors. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

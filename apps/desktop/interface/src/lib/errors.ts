/** The text of a failed call: the core rejects with plain strings, the page with errors. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** `prefix` and the failure's text, the prefix once when the core's text already opens with it. */
export function failureText(prefix: string, error: unknown): string {
  const text = errorText(error);
  return text.startsWith(prefix) ? text : prefix + text;
}

// A stand-in for src/lib/bridge in component and hook tests: `invoke` answers from a table
// of command handlers, `listen` keeps the handlers so a test can emit events to them.
//   vi.mock("../lib/bridge", () => import("../test/mockBridge"));
import { vi } from "vitest";

import type { EventHandler } from "../lib/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export const commands = new Map<string, Handler>();
const listeners = new Map<number, { event: string; handler: EventHandler }>();
let nextEventId = 1;

/** Sets the answers of the given commands (a thrown error or rejected promise fails the call). */
export function answer(table: Record<string, Handler | unknown>) {
  for (const [name, value] of Object.entries(table))
    commands.set(name, typeof value === "function" ? (value as Handler) : () => value);
}

export function resetBridge() {
  commands.clear();
  listeners.clear();
  invoke.mockClear();
  answer({ "plugin:app|version": "0.1.30" });
}

export const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
  const handler = commands.get(command);
  if (!handler) throw `Command ${command} not found`;
  return handler(args);
});

export const listen = vi.fn(async (event: string, handler: EventHandler) => {
  const id = nextEventId++;
  listeners.set(id, { event, handler });
  return async () => {
    listeners.delete(id);
  };
});

export const unlisten = vi.fn(async (_event: string, id: number) => {
  listeners.delete(id);
});

/** Delivers an event to every handler subscribed to it. */
export function emit(event: string, payload: unknown = null) {
  for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
}

export function subscribedEvents(): string[] {
  return [...listeners.values()].map((l) => l.event).sort();
}

/** Calls made so far, as [command, args]. */
export function calls(command?: string): [string, Record<string, unknown>][] {
  const all = invoke.mock.calls.map(([c, a]) => [c, a ?? {}] as [string, Record<string, unknown>]);
  return command ? all.filter(([c]) => c === command) : all;
}

export class Channel {
  id = 0;
  onmessage: (m: unknown) => void = () => {};
  close() {}
}

export const CHANNEL_EVENT = "__channel__";

resetBridge();

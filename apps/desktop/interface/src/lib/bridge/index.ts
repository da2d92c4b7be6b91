// The interface's one road to the core: commands and framework services through `invoke`,
// core events through `listen` and `unlisten`.
import { createTransport, type Transport } from "./transport";

export interface AppEvent<T = unknown> {
  event: string;
  /** The subscription's event id; 0 while its listen call is still on its way. */
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: AppEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

type Callback = (value: unknown) => void;

let transport: Transport | null = null;
const callbacks = new Map<number, Callback>();
// Event id (as the core gave it) -> the event name and the callback registered for it.
const eventTable = new Map<number, { event: string; handlerId: number }>();
// Callback id -> event name of subscriptions whose listen call has not answered yet: the core
// may push an event before the page has read that answer.
const pendingListens = new Map<number, string>();
let nextCallbackId = 1;

/** The event that carries the messages of progress channels: { id, message }. */
export const CHANNEL_EVENT = "__channel__";

function dispatch(event: string, payload: unknown) {
  if (event === CHANNEL_EVENT) {
    const p = payload as { id?: unknown; message?: unknown } | null;
    if (p && typeof p.id === "number") callbacks.get(p.id)?.(p.message);
    return;
  }
  const targets: [number, number][] = [];
  for (const [id, entry] of eventTable) if (entry.event === event) targets.push([id, entry.handlerId]);
  for (const [handlerId, name] of pendingListens) if (name === event) targets.push([0, handlerId]);
  for (const [id, handlerId] of targets) {
    try {
      callbacks.get(handlerId)?.({ event, id, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

function bridge(): Transport {
  if (!transport) {
    transport = createTransport();
    transport.setEventSink(dispatch);
  }
  return transport;
}

function registerCallback(fn: Callback): number {
  const id = nextCallbackId++;
  callbacks.set(id, fn);
  return id;
}

/** Calls a command or a framework service; rejects with the core's error text. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let pending: Promise<unknown>;
  try {
    pending = bridge().call(command, args);
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
  return pending as Promise<T>;
}

/** Subscribes to a core event; resolves to the function that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const handlerId = registerCallback(handler as Callback);
  pendingListens.set(handlerId, event);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: handlerId,
    });
  } catch (e) {
    callbacks.delete(handlerId);
    throw e;
  } finally {
    pendingListens.delete(handlerId);
  }
  eventTable.set(eventId, { event, handlerId });
  return () => unlisten(event, eventId);
}

/** Removes the local handler of `eventId`, then tells the core. */
export async function unlisten(event: string, eventId: number): Promise<void> {
  const entry = eventTable.get(eventId);
  if (entry) {
    eventTable.delete(eventId);
    callbacks.delete(entry.handlerId);
  }
  await invoke("plugin:event|unlisten", { event, eventId });
}

/** A progress channel handed to a service call; its messages arrive in order. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    this.id = registerCallback((m) => this.onmessage(m as T));
  }

  close() {
    callbacks.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

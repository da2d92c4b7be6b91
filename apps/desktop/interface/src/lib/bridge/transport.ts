// How calls reach the core. In the desktop window the web view's own bridge carries them; in
// a plain browser (the test bridge) they go over HTTP to the page's origin, and events come
// back over a WebSocket. Either way the page is the same bundle.

export type EventSink = (event: string, payload: unknown) => void;

export interface Transport {
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Delivers every event the core pushes to this page. */
  setEventSink(sink: EventSink): void;
}

/** The object the desktop window injects before the page's scripts run. */
interface WindowBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  onEvent?(sink: EventSink): void;
}

declare global {
  interface Window {
    __PONDWISP__?: WindowBridge;
  }
}

function windowTransport(bridge: WindowBridge): Transport {
  return {
    call: (cmd, args) => bridge.invoke(cmd, args),
    setEventSink: (sink) => bridge.onEvent?.(sink),
  };
}

export const BRIDGE_INVOKE_PATH = "/__bridge/invoke";
export const BRIDGE_EVENTS_PATH = "/__bridge/events";

interface Answer {
  ok: boolean;
  value?: unknown;
  error?: string;
}

function httpTransport(): Transport {
  let sink: EventSink = () => {};
  // Calls wait until the event socket is open, so no event that a call causes is missed.
  const ready = new Promise<void>((resolve) => {
    let socket: WebSocket;
    try {
      const scheme = location.protocol === "https:" ? "wss:" : "ws:";
      socket = new WebSocket(`${scheme}//${location.host}${BRIDGE_EVENTS_PATH}`);
    } catch {
      resolve();
      return;
    }
    socket.onopen = () => resolve();
    socket.onerror = () => resolve();
    socket.onclose = () => resolve();
    socket.onmessage = (message) => {
      let data: { event?: unknown; payload?: unknown };
      try {
        data = JSON.parse(String(message.data));
      } catch {
        return;
      }
      if (typeof data.event === "string") sink(data.event, data.payload ?? null);
    };
  });

  return {
    async call(cmd, args) {
      await ready;
      let response: Response;
      try {
        response = await fetch(BRIDGE_INVOKE_PATH, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ cmd, args }),
          credentials: "same-origin",
        });
      } catch (e) {
        throw `bridge unavailable: ${e instanceof Error ? e.message : String(e)}`;
      }
      let answer: Answer;
      try {
        answer = (await response.json()) as Answer;
      } catch {
        throw `bridge answered ${response.status} without a result`;
      }
      if (answer.ok) return answer.value ?? null;
      throw answer.error ?? `bridge answered ${response.status}`;
    },
    setEventSink(s) {
      sink = s;
    },
  };
}

export function createTransport(): Transport {
  const bridge = typeof window !== "undefined" ? window.__PONDWISP__ : undefined;
  return bridge ? windowTransport(bridge) : httpTransport();
}

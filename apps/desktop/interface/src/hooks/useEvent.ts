// A subscription to one core event for as long as the component is shown.
import { useEffect, useLayoutEffect, useRef } from "react";

import { listen, type AppEvent } from "../lib/bridge";

/**
 * Calls `handler` (its latest version) for every `event`. Leaving ends the subscription, also
 * when it is still being set up.
 */
export function useEvent<T = unknown>(event: string, handler: (e: AppEvent<T>) => void) {
  const latest = useRef(handler);
  // Updated once the render is committed, before any later event can arrive.
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let live = true;
    let unlisten: (() => Promise<void>) | null = null;
    listen<T>(event, (e) => latest.current(e))
      .then((fn) => {
        if (live) unlisten = fn;
        else void fn().catch(() => {});
      })
      .catch((e) => console.error(`Failed to listen for ${event}:`, e));
    return () => {
      live = false;
      void unlisten?.().catch(() => {});
    };
  }, [event]);
}

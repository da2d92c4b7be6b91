// Subscriptions that live as long as the frame.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";

import { listen } from "../lib/bridge";
import { domainKeys, tunnelKeys } from "../lib/queryClient";

export function useAppEvents() {
  const qc = useQueryClient();
  useEffect(() => {
    const subscriptions = [
      listen("tunnel-state-changed", () => void qc.invalidateQueries({ queryKey: tunnelKeys.all })),
      listen("domain-status-changed", () => void qc.invalidateQueries({ queryKey: domainKeys.all })),
    ];
    for (const s of subscriptions) s.catch((e) => console.error("Failed to subscribe to core events:", e));
    return () => {
      for (const s of subscriptions) s.then((unsubscribe) => unsubscribe()).catch(() => {});
    };
  }, [qc]);
}

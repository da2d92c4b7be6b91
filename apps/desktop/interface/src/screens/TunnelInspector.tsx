import { Cloud } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function TunnelInspector({ tunnelId }: { tunnelId: string }) {
  return (
    <ScreenIntro icon={Cloud} title="Tunnel Inspector" description="Requests carried by this tunnel.">
      <p className="mt-4 font-mono text-xs text-text-tertiary">{tunnelId}</p>
    </ScreenIntro>
  );
}

import { Webhook } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function WebhookInspector({ webhookId }: { webhookId: string }) {
  return (
    <ScreenIntro icon={Webhook} title="Webhook Inspector" description="Requests captured by this webhook.">
      <p className="mt-4 font-mono text-xs text-text-tertiary">{webhookId}</p>
    </ScreenIntro>
  );
}

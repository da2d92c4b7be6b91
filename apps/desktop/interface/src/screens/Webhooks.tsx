import { Webhook } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function WebhooksScreen() {
  return <ScreenIntro icon={Webhook} title="Webhooks" description="Endpoints that capture webhook deliveries for inspection." />;
}

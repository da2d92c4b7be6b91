import { LayoutDashboard } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function DashboardScreen() {
  return <ScreenIntro icon={LayoutDashboard} title="Welcome to PondWisp" description="Your local development toolkit for domains, tunnels, webhooks, ports, and certificates." />;
}

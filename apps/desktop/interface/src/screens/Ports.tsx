import { Network } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function PortsScreen() {
  return <ScreenIntro icon={Network} title="Ports" description="See which process listens on a port, and keep your favorites at hand." />;
}

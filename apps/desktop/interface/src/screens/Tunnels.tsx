import { Cloud } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function TunnelsScreen() {
  return <ScreenIntro icon={Cloud} title="Tunnels" description="Public URLs for your local servers." />;
}

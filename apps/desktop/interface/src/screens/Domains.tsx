import { Globe } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function DomainsScreen() {
  return <ScreenIntro icon={Globe} title="Domains" description="Local .localhost addresses for the servers on this machine." />;
}

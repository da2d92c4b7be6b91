import { ShieldCheck } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function CertificatesScreen() {
  return <ScreenIntro icon={ShieldCheck} title="Certificates" description="The local certificate authority and the HTTPS certificates of your domains." />;
}

import { Settings } from "lucide-react";

import { ScreenIntro } from "./ScreenIntro";

export function SettingsScreen() {
  return <ScreenIntro icon={Settings} title="Settings" description="Start-up, notifications, updates and the app's data." />;
}

import { Cloud, Globe, LayoutDashboard, Network, Settings, ShieldCheck, Webhook, type LucideIcon } from "lucide-react";

export interface NavigationItem {
  path: string;
  icon: LucideIcon;
  label: string;
}

export const navigationItems: readonly NavigationItem[] = [
  { path: "/", icon: LayoutDashboard, label: "Dashboard" },
  { path: "/domains", icon: Globe, label: "Domains" },
  { path: "/tunnels", icon: Cloud, label: "Tunnels" },
  { path: "/webhooks", icon: Webhook, label: "Webhooks" },
  { path: "/ports", icon: Network, label: "Ports" },
  { path: "/certificates", icon: ShieldCheck, label: "Certificates" },
  { path: "/settings", icon: Settings, label: "Settings" },
];

export const pageTitles: Readonly<Record<string, string>> = {
  "/": "Dashboard",
  "/domains": "Domains",
  "/tunnels": "Tunnels",
  "/webhooks": "Webhooks",
  "/ports": "Ports",
  "/certificates": "Certificates",
  "/settings": "Settings",
};

/** The header's title for an exact path; the inspectors and any other path read "PondWisp". */
export function pageTitle(path: string): string {
  return Object.hasOwn(pageTitles, path) ? pageTitles[path] : "PondWisp";
}

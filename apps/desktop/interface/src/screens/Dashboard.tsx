// The start page: a greeting and a card for every area.
import { useNavigate } from "@tanstack/react-router";
import { ArrowRight, Cloud, Globe, Network, Settings, ShieldCheck, Webhook, type LucideIcon } from "lucide-react";
import { motion } from "motion/react";

interface DashboardCard {
  path: string;
  icon: LucideIcon;
  color: string;
  tile: string;
  label: string;
  description: string;
}

export const dashboardCards: readonly DashboardCard[] = [
  {
    path: "/domains",
    icon: Globe,
    color: "#3B82F6",
    tile: "#EFF6FF",
    label: "Domains",
    description: "Configure local domains and proxy settings for your development environment",
  },
  {
    path: "/tunnels",
    icon: Cloud,
    color: "#A855F7",
    tile: "#FAF5FF",
    label: "Tunnels",
    description: "Create secure tunnels to expose your local services to the internet",
  },
  {
    path: "/webhooks",
    icon: Webhook,
    color: "#F97316",
    tile: "#FFF7ED",
    label: "Webhooks",
    description: "Capture and inspect incoming webhook requests in real-time",
  },
  {
    path: "/ports",
    icon: Network,
    color: "#06B6D4",
    tile: "#ECFEFF",
    label: "Ports",
    description: "Monitor and manage processes running on ports, kill them instantly",
  },
  {
    path: "/certificates",
    icon: ShieldCheck,
    color: "#22C55E",
    tile: "#F0FDF4",
    label: "Certificates",
    description: "Manage SSL certificates for secure local HTTPS development",
  },
  {
    path: "/settings",
    icon: Settings,
    color: "#6B7280",
    tile: "#F9FAFB",
    label: "Settings",
    description: "Configure application preferences and system settings",
  },
];

export function DashboardScreen() {
  const navigate = useNavigate();
  return (
    <div className="mx-auto w-full max-w-5xl px-8 py-8">
      <h2 className="text-2xl font-semibold tracking-tight text-text-primary">Welcome to PondWisp</h2>
      <p className="mt-1.5 text-[14px] text-text-secondary">
        Your local development toolkit for domains, tunnels, webhooks, ports, and certificates.
      </p>
      <div className="mt-8 grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3">
        {dashboardCards.map(({ path, icon: Icon, color, tile, label, description }, i) => (
          <motion.button
            key={path}
            type="button"
            onClick={() => void navigate({ to: path })}
            initial={{ opacity: 0, y: 20 }}
            animate={{ opacity: 1, y: 0 }}
            transition={{ delay: i * 0.05, duration: 0.4, ease: [0.16, 1, 0.3, 1] }}
            whileHover={{ scale: 1.02, y: -2 }}
            whileTap={{ scale: 0.98 }}
            className="group flex flex-col items-start rounded-2xl border border-border-light bg-surface-0 p-5 text-left shadow-xs transition-shadow hover:shadow-lg"
          >
            <div className="mb-4 flex h-11 w-11 items-center justify-center rounded-xl" style={{ background: tile, color }}>
              <Icon size={21} aria-hidden="true" />
            </div>
            <div className="flex w-full items-center justify-between">
              <span className="text-[15px] font-semibold text-text-primary">{label}</span>
              <ArrowRight
                size={16}
                className="text-text-tertiary transition-transform duration-200 group-hover:translate-x-[4px]"
                aria-hidden="true"
              />
            </div>
            <p className="mt-1 line-clamp-2 text-[13px] leading-relaxed text-text-secondary">{description}</p>
          </motion.button>
        ))}
      </div>
    </div>
  );
}

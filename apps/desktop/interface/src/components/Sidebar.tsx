import { Link, useRouterState } from "@tanstack/react-router";
import { motion } from "motion/react";
import { useEffect, useState } from "react";

import logo from "../assets/icon.png";
import { getAppVersion } from "../lib/services";
import { navigationItems } from "./navigation";

export function Sidebar() {
  const path = useRouterState({ select: (s) => s.location.pathname });
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getAppVersion()
      .then((v) => {
        if (live) setVersion(v);
      })
      .catch((e) => console.error("Failed to get app version:", e));
    return () => {
      live = false;
    };
  }, []);

  return (
    <aside className="flex h-full w-[220px] shrink-0 flex-col border-r border-border-light bg-surface-0">
      <div className="mt-2 flex h-14 items-center justify-between px-5">
        <div className="flex min-w-0 items-center gap-2.5">
          <img src={logo} alt="PondWisp" className="h-6 w-6 rounded-md" draggable={false} />
          <span className="text-[17px] font-semibold tracking-tight text-text-primary">PondWisp</span>
        </div>
        {version !== null && (
          <span className="text-[10px] font-medium text-text-tertiary" data-testid="app-version">
            v{version}
          </span>
        )}
      </div>
      <nav className="mt-2 flex flex-col gap-0.5 px-3" aria-label="Main">
        {navigationItems.map(({ path: to, icon: Icon, label }) => {
          const active = path === to;
          return (
            <Link
              key={to}
              to={to}
              activeOptions={{ exact: true, includeSearch: false }}
              aria-current={active ? "page" : undefined}
              className={`group relative flex h-9 items-center gap-3 rounded-lg px-3 text-[13.5px] font-medium transition-colors ${
                active ? "text-stripe" : "text-text-secondary hover:bg-surface-2 hover:text-text-primary"
              }`}
            >
              {active && (
                <motion.span
                  layoutId="sidebar-active"
                  className="absolute inset-0 rounded-lg bg-stripe-50"
                  transition={{ type: "spring", stiffness: 500, damping: 35 }}
                  data-testid="nav-highlight"
                />
              )}
              <Icon size={18} strokeWidth={active ? 2.5 : 2} className="relative shrink-0" aria-hidden="true" />
              <span className="relative">{label}</span>
            </Link>
          );
        })}
      </nav>
    </aside>
  );
}

import type { ReactNode } from "react";

import { useAppEvents } from "../hooks/useAppEvents";
import { PageHeader } from "./PageHeader";
import { Sidebar } from "./Sidebar";

export function AppLayout({ children }: { children: ReactNode }) {
  useAppEvents();
  return (
    <div className="flex h-full overflow-hidden border-t border-border-light bg-surface-1">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col">
        <PageHeader />
        <main className="min-h-0 flex-1 overflow-auto">
          <div className="animate-fade-in h-full">{children}</div>
        </main>
      </div>
    </div>
  );
}

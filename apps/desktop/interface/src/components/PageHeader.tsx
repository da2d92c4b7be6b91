import { useRouterState } from "@tanstack/react-router";

import { pageTitle } from "./navigation";

export function PageHeader() {
  const path = useRouterState({ select: (s) => s.location.pathname });
  return (
    <header className="flex h-14 shrink-0 items-center border-b border-border-light bg-surface-1 px-6">
      <h1 className="text-base font-semibold text-text-primary">{pageTitle(path)}</h1>
    </header>
  );
}

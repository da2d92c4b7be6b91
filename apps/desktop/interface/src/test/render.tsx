// Renders the whole interface, or one hook, around a fresh query cache.
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { render, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";

import { App } from "../App";
import { ToastProvider } from "../components/Toast";
import { createQueryClient } from "../lib/queryClient";
import { createMemoryRouter } from "../router";

export function renderApp(path = "/", client: QueryClient = createQueryClient()) {
  const router = createMemoryRouter(path);
  const result = render(<App client={client} router={router} />);
  return { ...result, router, client };
}

export function renderWithCache<T>(hook: () => T, client: QueryClient = createQueryClient()) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <ToastProvider>{children}</ToastProvider>
    </QueryClientProvider>
  );
  return { ...renderHook(hook, { wrapper }), client };
}

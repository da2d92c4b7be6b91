import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";

import { ToastProvider } from "./components/Toast";
import { queryClient as defaultClient } from "./lib/queryClient";
import { router as defaultRouter } from "./router";

export function App({
  client = defaultClient,
  router = defaultRouter,
}: {
  client?: QueryClient;
  router?: typeof defaultRouter;
}) {
  return (
    <QueryClientProvider client={client}>
      <ToastProvider>
        <RouterProvider router={router} />
      </ToastProvider>
    </QueryClientProvider>
  );
}

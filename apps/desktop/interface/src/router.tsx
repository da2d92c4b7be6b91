import type { ReactNode } from "react";
import {
  Outlet,
  createMemoryHistory,
  createRootRoute,
  createRoute,
  createRouter,
  type RouterHistory,
} from "@tanstack/react-router";

import { AppLayout } from "./components/AppLayout";
import { CertificatesScreen } from "./screens/Certificates";
import { DashboardScreen } from "./screens/Dashboard";
import { DomainsScreen } from "./screens/Domains";
import { OnboardingOverlay } from "./screens/Onboarding";
import { PortsScreen } from "./screens/Ports";
import { SettingsScreen } from "./screens/Settings";
import { TunnelInspector } from "./screens/TunnelInspector";
import { TunnelsScreen } from "./screens/Tunnels";
import { WebhookInspector } from "./screens/WebhookInspector";
import { WebhooksScreen } from "./screens/Webhooks";

function NotFound() {
  return <div className="p-8 text-text-secondary">Not Found</div>;
}

const rootRoute = createRootRoute({
  component: () => (
    <>
      <OnboardingOverlay />
      <AppLayout>
        <Outlet />
      </AppLayout>
    </>
  ),
  notFoundComponent: NotFound,
});

const route = <P extends string>(path: P, component: () => ReactNode) =>
  createRoute({ getParentRoute: () => rootRoute, path, component });

const tunnelInspectRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/tunnels/$tunnelId/inspect",
  component: function TunnelInspectRoute() {
    const { tunnelId } = tunnelInspectRoute.useParams();
    return <TunnelInspector tunnelId={tunnelId} />;
  },
});

const webhookInspectRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/webhooks/$webhookId/inspect",
  component: function WebhookInspectRoute() {
    const { webhookId } = webhookInspectRoute.useParams();
    return <WebhookInspector webhookId={webhookId} />;
  },
});

const routeTree = rootRoute.addChildren([
  route("/", DashboardScreen),
  route("/domains", DomainsScreen),
  route("/tunnels", TunnelsScreen),
  tunnelInspectRoute,
  route("/webhooks", WebhooksScreen),
  webhookInspectRoute,
  route("/ports", PortsScreen),
  route("/certificates", CertificatesScreen),
  route("/settings", SettingsScreen),
]);

export function createAppRouter(history?: RouterHistory) {
  return createRouter({ routeTree, history });
}

/** A router that starts at `path` without touching the page's address (tests). */
export function createMemoryRouter(path: string) {
  return createAppRouter(createMemoryHistory({ initialEntries: [path] }));
}

export const router = createAppRouter();

declare module "@tanstack/react-router" {
  interface Register {
    router: typeof router;
  }
}

// Webhook endpoints as the screens read them.
import type { WebhookInfo } from "./types";

/** What a new endpoint answers until the user changes it. */
export const NEW_WEBHOOK = { name: null, autoResponseStatus: 200, autoResponseBody: '{"received":true}' } as const;

/** The captured requests an inspector asks for and keeps. */
export const WEBHOOK_REQUEST_LIMIT = 500;

/** Connected exactly while it has a public URL. */
export const isWebhookConnected = (w: Pick<WebhookInfo, "publicUrl">) => !!w.publicUrl;

/** The name, or the id of a webhook without one. */
export const webhookTitle = (w: Pick<WebhookInfo, "name" | "id">) => w.name || w.id;

/*
 * Backs the webhook commands: it creates, lists, edits and deletes webhooks, links them to tunnels
 * and reads their captured requests. A webhook is reachable from outside through a tunnel that
 * publishes the local receiver, so most of the work is keeping the webhook's stored tunnel id and
 * public URL in step with the tunnel manager. The webhook service owns the stored link, the
 * manager owns the tunnel, and the commands here call them in turn. Tunnel trouble during creation
 * or removal is mostly logged, so that the webhook itself can still be made or removed.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "commands/groups.hpp"
#include "db/database_worker.hpp"
#include "db/repositories.hpp"
#include "support/log.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "webhook/webhook_service.hpp"
#include "webhook/webhook_views.hpp"
#include "support/log_targets.hpp"

namespace pw::commands {
namespace {

using boost::asio::awaitable;

spdlog::logger& log() { return logger(log_targets::kCommandsWebhooks); }

// Webhook tunnels publish the receiver on the loopback address.
constexpr const char* kReceiverHost = "127.0.0.1";
// Applies when the caller sends no limit; an explicit value, 0 included, is passed on as it is.
constexpr std::uint32_t kDefaultRequestLimit = 100;

// The public URL is shown only while the linked tunnel is connected; the stored one stays.
awaitable<void> hide_dead_link(TunnelManager& tunnels, WebhookInfo& info) {
    // Both parameters are references, so the caller must keep the objects alive until this
    // finishes; the callers here await it at once.
    if (!info.tunnel_id) co_return;
    const bool connected = co_await tunnels.is_tunnel_connected(*info.tunnel_id);  // not inside a condition (GCC 12)
    if (!connected) info.public_url.reset();
}

// The link recorded once the tunnel has a public URL: that URL, "/" and the webhook id.
awaitable<Result<std::optional<std::string>>> link_new_tunnel(const WebhookService& service, const std::string& id,
                                                               const TunnelInfo& tunnel) {
    // An empty optional means that the tunnel has no public URL yet and nothing was stored. It is
    // not an error, so callers must tell three outcomes apart: error, no link, link.
    if (!tunnel.public_url) co_return std::optional<std::string>{};
    std::string url = *tunnel.public_url + "/" + id;
    // The URL is stored before it is returned, so a caller that sees one knows the row already
    // holds it.
    if (auto r = co_await service.set_tunnel_info(id, tunnel.id, url); !r) co_return std::unexpected(r.error());
    co_return std::optional<std::string>(std::move(url));
}

awaitable<Result<ordered_json>> list_webhooks(CommandContext& ctx) {
    // state is declared before service and so destroyed after it, which keeps alive whatever
    // service may borrow from it. The other commands here use the same order.
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    // Rows and request counts are gathered in one database job instead of one trip per webhook. A
    // single failed count fails the whole listing, so no entry appears with a made-up number.
    auto listed = co_await db::run([]() -> Result<std::vector<WebhookInfo>> {
        auto rows = db::WebhookRepository::get_all();
        if (!rows) return std::unexpected(rows.error());
        std::vector<WebhookInfo> infos;
        for (const auto& row : *rows) {
            auto count = db::WebhookRequestRepository::count_by_webhook(row.id);
            if (!count) return std::unexpected(count.error());
            infos.push_back(make_webhook_info(row, *count));
        }
        return infos;
    });
    if (!listed) co_return std::unexpected(listed.error());
    auto& infos = *listed;
    auto tunnels = ctx.tunnel_manager();
    ordered_json out = ordered_json::array();
    // The connection check has to be awaited, which the plain lambda above can't do, so links are
    // hidden in this second pass. It changes the copies in infos and leaves the database alone.
    for (auto& info : infos) {
        co_await hide_dead_link(*tunnels, info);
        out.push_back(info.to_json());
    }
    co_return out;
}

awaitable<Result<ordered_json>> get_webhook(CommandContext& ctx, std::string id) {
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    auto info = co_await service->get_webhook(std::move(id));
    if (!info) co_return std::unexpected(info.error());
    // The query worked but no such webhook exists: the answer is null, not an error.
    if (!*info) co_return ordered_json(nullptr);
    co_await hide_dead_link(*ctx.tunnel_manager(), **info);
    co_return (*info)->to_json();
}

awaitable<Result<ordered_json>> create_webhook(CommandContext& ctx, std::optional<std::string> name,
                                               std::optional<std::uint16_t> status, std::optional<StringMap> headers,
                                               std::optional<std::string> body) {
    // Parts the caller leaves out keep the defaults of AutoResponse. update_webhook differs:
    // there, missing parts are not filled from the stored answer.
    AutoResponse answer;  // the default automatic answer, replaced part by part
    if (status) answer.status = *status;
    if (headers) answer.headers = std::move(*headers);
    if (body) answer.body = std::move(body);

    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    auto info = co_await service->create_webhook(std::move(name), std::move(answer));
    if (!info) co_return std::unexpected(info.error());

    auto tunnel = co_await ctx.tunnel_manager()->create_webhook_tunnel(info->id, kReceiverHost, service->port());
    // The webhook is already stored at this point, so a tunnel failure is logged and the webhook
    // is returned without a link. A later connect_webhook finds no tunnel id and tries to create
    // the tunnel again.
    if (!tunnel) {
        log().warn("Failed to create tunnel for webhook: {}", tunnel.error().message);
        co_return info->to_json();
    }
    auto url = co_await link_new_tunnel(*service, info->id, *tunnel);
    if (!url) co_return std::unexpected(url.error());
    // info was built before the link was stored, so the two fields are copied in by hand. Without
    // a public URL both stay unset, matching the row, which was not touched either.
    if (*url) {
        info->tunnel_id = tunnel->id;
        info->public_url = std::move(*url);
    }
    co_return info->to_json();
}

awaitable<Result<ordered_json>> update_webhook(CommandContext& ctx, std::string id, std::optional<std::string> name,
                                               std::optional<std::uint16_t> status, std::optional<StringMap> headers,
                                               std::optional<std::string> body) {
    // Any one of the three replaces the whole automatic answer.
    std::optional<AutoResponse> answer;
    // With only a status of 404 the new answer is 404, no headers and no body, whatever was stored
    // before. With none of the three, answer stays empty and only the name is handed over as a
    // possible change.
    if (status || headers || body)
        answer = AutoResponse{status.value_or(200), headers.value_or(StringMap{}), std::move(body)};
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    auto info = co_await service->update_webhook(std::move(id), std::move(name), std::move(answer));
    if (!info) co_return std::unexpected(info.error());
    co_return info->to_json();
}

awaitable<Result<void>> delete_webhook(CommandContext& ctx, std::string id) {
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    // The webhook goes first, and the service hands back the id of the tunnel it was linked to, if
    // there was one. That id is needed here because the webhook can no longer be asked for it.
    auto tunnel_id = co_await service->delete_webhook(std::move(id));
    if (!tunnel_id) co_return std::unexpected(tunnel_id.error());
    // A tunnel that can't be deleted is logged and the command still succeeds, since the webhook
    // is already gone.
    if (*tunnel_id)
        if (auto r = co_await ctx.tunnel_manager()->delete_tunnel(**tunnel_id); !r)
            log().warn("Failed to delete tunnel for webhook: {}", r.error().message);
    co_return Result<void>{};
}

awaitable<Result<ordered_json>> connect_webhook(CommandContext& ctx, std::string id) {
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    auto tunnels = ctx.tunnel_manager();
    auto info = co_await service->get_webhook(id);
    if (!info) co_return std::unexpected(info.error());
    if (!*info) co_return fail("Webhook not found");
    // No stored tunnel id means that the webhook was never linked or its link was cleared, so a
    // new tunnel is made. Otherwise the existing one is connected again with the receiver's
    // current port, which may differ from the one it was created with.
    if (!(*info)->tunnel_id) {
        auto tunnel = co_await tunnels->create_webhook_tunnel(id, kReceiverHost, service->port());
        if (!tunnel) co_return fail("Failed to create tunnel: ", tunnel.error());
        // Only a failure to store the link stops here. An empty URL passes, and the webhook is
        // then returned without a new link.
        if (auto url = co_await link_new_tunnel(*service, id, *tunnel); !url) co_return std::unexpected(url.error());
    } else if (auto r = co_await tunnels->connect_tunnel(*(*info)->tunnel_id, kReceiverHost, service->port()); !r) {
        co_return std::unexpected(r.error());
    }
    // The webhook is read again because info predates the link just stored. It may also have been
    // deleted during the awaits above, hence the second check for absence.
    auto again = co_await service->get_webhook(id);
    if (!again) co_return std::unexpected(again.error());
    if (!*again) co_return fail("Webhook not found");
    co_return (*again)->to_json();
}

awaitable<Result<void>> disconnect_webhook(CommandContext& ctx, std::string id) {
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    auto info = co_await service->get_webhook(id);
    if (!info) co_return std::unexpected(info.error());
    if (!*info) co_return fail("Webhook not found");
    // tunnel_id refers into info, which lives in the coroutine frame until the end, so it stays
    // valid across the awaits.
    if (const auto& tunnel_id = (*info)->tunnel_id) {
        auto tunnels = ctx.tunnel_manager();
        // Disconnect comes before delete, and neither failure ends the command: the link below is
        // cleared in any case, so the webhook doesn't stay tied to a tunnel that is half gone. The
        // next connect_webhook then starts with a new tunnel.
        if (auto r = co_await tunnels->disconnect_tunnel(*tunnel_id); !r)
            log().warn("Failed to disconnect tunnel: {}", r.error().message);
        if (auto r = co_await tunnels->delete_tunnel(*tunnel_id); !r)
            log().warn("Failed to delete tunnel: {}", r.error().message);
    }
    // Runs for a webhook without a tunnel too, so disconnecting twice is not an error in itself.
    co_return co_await service->clear_tunnel_info(std::move(id));
}

awaitable<Result<ordered_json>> get_webhook_requests(CommandContext& ctx, std::string webhook_id,
                                                     std::optional<std::uint32_t> limit) {
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    auto rows = co_await db::run(db::WebhookRequestRepository::get_by_webhook, webhook_id,
                                 limit.value_or(kDefaultRequestLimit));
    if (!rows) co_return std::unexpected(rows.error());
    ordered_json out = ordered_json::array();
    // The list uses the info form of a row; get_webhook_request_detail below gives the detail form
    // for a single request.
    for (const auto& row : *rows) out.push_back(webhook_request_info_json(row));
    co_return out;
}

awaitable<Result<ordered_json>> get_webhook_request_detail(CommandContext& ctx, std::string id) {
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    auto row = co_await db::run(db::WebhookRequestRepository::get, id);
    if (!row) co_return std::unexpected(row.error());
    co_return *row ? webhook_request_detail_json(**row) : ordered_json(nullptr);
}

awaitable<Result<std::uint32_t>> clear_webhook_requests(CommandContext& ctx, std::string webhook_id) {
    auto state = ctx.webhook_service();
    auto service = co_await state->read();
    co_return co_await db::run(db::WebhookRequestRepository::delete_by_webhook, webhook_id);
}

}  // namespace

std::vector<Command> webhook_commands() {
    // Argument order mirrors the coroutine parameters after ctx. create_webhook and update_webhook
    // share the three autoResponse keys, whose types are optional so that an omitted part can be
    // told from an empty one.
    return {
        task_command("list_webhooks", list_webhooks),
        task_command("get_webhook", get_webhook, arg<std::string>("id")),
        task_command("create_webhook", create_webhook, arg<std::optional<std::string>>("name"),
                     arg<std::optional<std::uint16_t>>("autoResponseStatus"),
                     arg<std::optional<StringMap>>("autoResponseHeaders"),
                     arg<std::optional<std::string>>("autoResponseBody")),
        task_command("update_webhook", update_webhook, arg<std::string>("id"), arg<std::optional<std::string>>("name"),
                     arg<std::optional<std::uint16_t>>("autoResponseStatus"),
                     arg<std::optional<StringMap>>("autoResponseHeaders"),
                     arg<std::optional<std::string>>("autoResponseBody")),
        task_command("delete_webhook", delete_webhook, arg<std::string>("id")),
        task_command("connect_webhook", connect_webhook, arg<std::string>("id")),
        task_command("disconnect_webhook", disconnect_webhook, arg<std::string>("id")),
        task_command("get_webhook_requests", get_webhook_requests, arg<std::string>("webhookId"),
                     arg<std::optional<std::uint32_t>>("limit")),
        task_command("get_webhook_request_detail", get_webhook_request_detail, arg<std::string>("id")),
        task_command("clear_webhook_requests", clear_webhook_requests, arg<std::string>("webhookId")),
    };
}

}  // namespace pw::commands

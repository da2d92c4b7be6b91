/*
 * Backs the tunnel commands that the desktop app calls by name. tunnel_commands ties a name and
 * its JSON keys to a coroutine, which looks up rows through db::run where it needs them, hands the
 * work to the context's tunnel manager and turns the answer into JSON. Creating and connecting
 * need the domain row first, because it holds the local host and port to publish. Failures travel
 * back as the error half of Result, so a coroutine stops at the first one. Nothing is kept here
 * between calls.
 */
#include "commands/tunnels.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/groups.hpp"
#include "db/database_worker.hpp"
#include "db/repositories.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace pw::commands {
namespace {

using boost::asio::awaitable;

// Starts from an explicit array so that an empty list becomes [] and not null, which a
// default-constructed JSON value would give.
ordered_json infos_json(const std::vector<TunnelInfo>& infos) {
    ordered_json out = ordered_json::array();
    for (const auto& i : infos) out.push_back(to_json(i));
    return out;
}

// The id is taken by value so that it lives in the coroutine frame; a reference could dangle once
// the coroutine suspends.
awaitable<Result<ordered_json>> create_tunnel(CommandContext& ctx, std::string domain_id) {
    auto domain = co_await db::run(db::DomainRepository::get, domain_id);
    // Two layers to unwrap: the outer Result says whether the query worked, the inner optional
    // whether the row exists. Reading the row before both checks would be undefined behaviour.
    if (!domain) co_return std::unexpected(domain.error());
    if (!*domain) co_return fail("Domain not found");
    auto info = co_await ctx.tunnel_manager()->create_tunnel(domain_id, (*domain)->name, (*domain)->target_host,
                                                             (*domain)->target_port);
    if (!info) co_return std::unexpected(info.error());
    co_return to_json(*info);
}

awaitable<Result<void>> connect_tunnel(CommandContext& ctx, std::string tunnel_id) {
    auto row = co_await db::run(db::TunnelRepository::get, tunnel_id);
    if (!row) co_return std::unexpected(row.error());
    if (!*row) co_return fail("Tunnel not found");
    // A webhook's tunnel, or one whose domain is gone, has no domain to publish.
    auto domain = co_await db::run(db::DomainRepository::get, (*row)->domain_id);
    if (!domain) co_return std::unexpected(domain.error());
    if (!*domain) co_return fail("Domain not found");
    // Host and port come from the domain row as it stands now, so a domain edited since the tunnel
    // was created is connected with its new target.
    co_return co_await ctx.tunnel_manager()->connect_tunnel(tunnel_id, (*domain)->target_host,
                                                            (*domain)->target_port);
}

awaitable<Result<void>> disconnect_tunnel(CommandContext& ctx, std::string tunnel_id) {
    co_return co_await ctx.tunnel_manager()->disconnect_tunnel(std::move(tunnel_id));
}

awaitable<Result<void>> delete_tunnel(CommandContext& ctx, std::string tunnel_id) {
    co_return co_await ctx.tunnel_manager()->delete_tunnel(std::move(tunnel_id));
}

awaitable<Result<ordered_json>> list_tunnels(CommandContext& ctx) {
    auto infos = co_await ctx.tunnel_manager()->list_tunnels();
    if (!infos) co_return std::unexpected(infos.error());
    co_return infos_json(*infos);
}

awaitable<Result<ordered_json>> get_tunnel(CommandContext& ctx, std::string tunnel_id) {
    auto info = co_await ctx.tunnel_manager()->get_tunnel(std::move(tunnel_id));
    // An unknown tunnel is answered with null rather than an error, unlike connect_tunnel, which
    // fails when its row is missing.
    co_return info ? to_json(*info) : ordered_json(nullptr);
}

awaitable<Result<ordered_json>> get_tunnels_for_domain(CommandContext& ctx, std::string domain_id) {
    auto infos = co_await ctx.tunnel_manager()->get_tunnels_for_domain(std::move(domain_id));
    if (!infos) co_return std::unexpected(infos.error());
    co_return infos_json(*infos);
}

awaitable<Result<std::string>> get_tunnel_server_url(CommandContext& ctx) {
    // Nothing is awaited; co_return alone makes this a coroutine, giving it the same shape as the
    // other commands in the table.
    co_return ctx.tunnel_manager()->server_url();
}

// Straight to the tunnel's local target through the same forwarding as pushed requests.
awaitable<Result<ordered_json>> replay_tunnel_request(CommandContext& ctx, ReplayRequest request) {
    auto answer = co_await ctx.tunnel_manager()->replay_request(std::move(request.tunnel_id), std::move(request.method),
                                                                std::move(request.path), std::move(request.headers),
                                                                std::move(request.body));
    if (!answer) co_return std::unexpected(answer.error());
    co_return to_json(*answer);
}

}  // namespace

Result<ReplayRequest> JsonDecode<ReplayRequest>::decode(const ordered_json& v) {
    ReplayRequest r;
    // The quoted names are the keys the caller sends, so renaming a C++ field is harmless but
    // renaming a key is not. The body may be left out, and it stays Base64 text at this point.
    return RecordReader(v, "ReplayRequest")
        .required("tunnelId", r.tunnel_id)
        .required("method", r.method)
        .required("path", r.path)
        .required("headers", r.headers)
        .optional("body", r.body)
        .finish(r);
}

std::vector<Command> tunnel_commands() {
    // The arg entries follow the order of the coroutine's parameters after ctx, with the same
    // types. A key changed here has to change in the caller too.
    return {
        task_command("create_tunnel", create_tunnel, arg<std::string>("domainId")),
        task_command("connect_tunnel", connect_tunnel, arg<std::string>("tunnelId")),
        task_command("disconnect_tunnel", disconnect_tunnel, arg<std::string>("tunnelId")),
        task_command("delete_tunnel", delete_tunnel, arg<std::string>("tunnelId")),
        task_command("list_tunnels", list_tunnels),
        task_command("get_tunnel", get_tunnel, arg<std::string>("tunnelId")),
        task_command("get_tunnels_for_domain", get_tunnels_for_domain, arg<std::string>("domainId")),
        task_command("get_tunnel_server_url", get_tunnel_server_url),
        task_command("replay_tunnel_request", replay_tunnel_request, arg<ReplayRequest>("request")),
    };
}

}  // namespace pw::commands

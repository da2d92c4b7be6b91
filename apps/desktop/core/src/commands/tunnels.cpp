#include <cstdint>
#include <optional>
#include <string>

#include "commands/groups.hpp"

namespace pw::commands {
namespace {

// Placeholder body until this group lands: every call is answered "Not implemented".
constexpr auto not_implemented = [](CommandContext&, auto...) -> boost::asio::awaitable<Result<void>> {
    co_return fail("Not implemented");
};

}  // namespace

std::vector<Command> tunnel_commands() {
    return {
        task_command("create_tunnel", not_implemented, arg<std::string>("domainId")),
        task_command("connect_tunnel", not_implemented, arg<std::string>("tunnelId")),
        task_command("disconnect_tunnel", not_implemented, arg<std::string>("tunnelId")),
        task_command("delete_tunnel", not_implemented, arg<std::string>("tunnelId")),
        task_command("list_tunnels", not_implemented),
        task_command("get_tunnel", not_implemented, arg<std::string>("tunnelId")),
        task_command("get_tunnels_for_domain", not_implemented, arg<std::string>("domainId")),
        task_command("get_tunnel_server_url", not_implemented),
        task_command("replay_tunnel_request", not_implemented, arg<ordered_json>("request")),
    };
}

}  // namespace pw::commands

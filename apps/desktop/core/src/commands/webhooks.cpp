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

std::vector<Command> webhook_commands() {
    return {
        task_command("list_webhooks", not_implemented),
        task_command("get_webhook", not_implemented, arg<std::string>("id")),
        task_command("create_webhook", not_implemented, arg<std::optional<std::string>>("name"),
                     arg<std::optional<std::uint16_t>>("autoResponseStatus"),
                     arg<std::optional<StringMap>>("autoResponseHeaders"),
                     arg<std::optional<std::string>>("autoResponseBody")),
        task_command("update_webhook", not_implemented, arg<std::string>("id"), arg<std::optional<std::string>>("name"),
                     arg<std::optional<std::uint16_t>>("autoResponseStatus"),
                     arg<std::optional<StringMap>>("autoResponseHeaders"),
                     arg<std::optional<std::string>>("autoResponseBody")),
        task_command("delete_webhook", not_implemented, arg<std::string>("id")),
        task_command("connect_webhook", not_implemented, arg<std::string>("id")),
        task_command("disconnect_webhook", not_implemented, arg<std::string>("id")),
        task_command("get_webhook_requests", not_implemented, arg<std::string>("webhookId"),
                     arg<std::optional<std::uint32_t>>("limit")),
        task_command("get_webhook_request_detail", not_implemented, arg<std::string>("id")),
        task_command("clear_webhook_requests", not_implemented, arg<std::string>("webhookId")),
    };
}

}  // namespace pw::commands

// A traffic history by name only: the four commands keep nothing. Their arguments are still
// read and type-checked, and every body answers its fixed result.
#include "commands/traffic.hpp"

#include "commands/groups.hpp"

namespace pw::commands {
namespace {

using boost::asio::awaitable;

awaitable<Result<ordered_json>> get_traffic(CommandContext&, std::optional<TrafficFilter>, std::optional<std::uint32_t>,
                                            std::optional<std::uint32_t>) {
    // An explicit empty array, because a default-constructed JSON value would be null and callers
    // would get no list.
    co_return ordered_json::array();
}

awaitable<Result<ordered_json>> get_traffic_detail(CommandContext&, std::string) { co_return fail("Not found"); }

awaitable<Result<std::uint32_t>> clear_traffic(CommandContext&, std::optional<TrafficFilter>) { co_return 0u; }

awaitable<Result<ordered_json>> replay_request(CommandContext&, std::string, std::optional<RequestModifications>) {
    co_return fail("Not implemented");
}

}  // namespace

Result<HeaderPair> JsonDecode<HeaderPair>::decode(const ordered_json& v) {
    // The checks run from the outside in: the kind of value, then its length, then the name, then
    // the value. The first one that fails decides the error.
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a tuple of size 2"));
    // The length must be settled before v[0] and v[1] are read, since indexing a constant JSON
    // array past its end is undefined. ["Accept"] gives "invalid length 1, expected a tuple of
    // size 2".
    if (v.size() != 2)
        return std::unexpected(Error{"invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2"});
    auto name = JsonDecode<std::string>::decode(v[0]);
    if (!name) return std::unexpected(name.error());
    auto value = JsonDecode<std::string>::decode(v[1]);
    if (!value) return std::unexpected(value.error());
    return HeaderPair{std::move(*name), std::move(*value)};
}

Result<TrafficFilter> JsonDecode<TrafficFilter>::decode(const ordered_json& v) {
    TrafficFilter f;
    // Each optional() is handed a field of `f` to fill, and finish(f) ends the chain with the
    // Result, so it has to come last.
    return RecordReader(v, "TrafficFilter")
        .optional("domain_id", f.domain_id)
        .optional("method", f.method)
        .optional("status", f.status)
        .optional("is_webhook", f.is_webhook)
        .finish(f);
}

Result<RequestModifications> JsonDecode<RequestModifications>::decode(const ordered_json& v) {
    RequestModifications m;
    // {"method": "PUT", "headers": [["Accept", "text/html"]]} sets those two fields and leaves
    // `url` and `body` empty.
    return RecordReader(v, "RequestModifications")
        .optional("method", m.method).optional("url", m.url).optional("headers", m.headers).optional("body", m.body)
        .finish(m);
}

std::vector<Command> traffic_commands() {
    // The arg entries follow the order of the function's parameters after the context. "limit" and
    // "offset" have the same type, so swapping them would still compile. These bodies are
    // coroutines, hence task_command.
    return {
        task_command("get_traffic", get_traffic, arg<std::optional<TrafficFilter>>("filter"),
                     arg<std::optional<std::uint32_t>>("limit"), arg<std::optional<std::uint32_t>>("offset")),
        task_command("get_traffic_detail", get_traffic_detail, arg<std::string>("id")),
        task_command("clear_traffic", clear_traffic, arg<std::optional<TrafficFilter>>("filter")),
        task_command("replay_request", replay_request, arg<std::string>("id"),
                     arg<std::optional<RequestModifications>>("modifications")),
    };
}

}  // namespace pw::commands

#pragma once
// How a command group declares its commands, and what a body gets.
//
// A group file (domains.cpp, ports.cpp, tunnels.cpp, ...) returns its commands from one
// function declared in commands/groups.hpp. Each command is a name, where it runs, its body
// and its arguments, in the order they are read (the first refusal wins):
//
//   std::vector<Command> tunnel_commands() {
//       return {
//           task_command("get_tunnel", get_tunnel, arg<std::string>("tunnelId")),
//           task_command("list_tunnels", list_tunnels),
//       };
//   }
//
// A task body is a coroutine on the asynchronous run time:
//     boost::asio::awaitable<Result<R>> body(CommandContext& ctx, A... args);
// A main body runs to completion, in order with the other main commands, on one serial
// worker (never on the window's thread):
//     Result<R> body(CommandContext& ctx, A... args);
// R is void (answered null), NoAnswer (never answered), a type with a to_json() member, or
// anything ordered_json can be made from (to_json by ADL, optional as null, vectors as
// arrays). The error's message is the answer's error text, as it stands.
//
// Argument types: std::string, bool, std::uint16_t, std::uint32_t, StringMap, records with a
// JsonDecode specialization (args.hpp), and std::optional of these (absent or null is none).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "commands/managed_state.hpp"
#include "framework/app.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace pw {
class TunnelManager;
}

namespace pw::commands {

// One of the application's own services whose port check_port_status reports.
struct OwnService {
    std::uint16_t port;
    std::string name;
};

// Settings of the command bodies; the defaults are the production values. A test registers
// its own as a managed object.
struct CommandsConfig {
    std::vector<OwnService> own_services = {{8080, "HTTP Proxy"}, {8443, "HTTPS Proxy"}, {19999, "Webhook Handler"}};
    // The certificate store that init_certificates makes (its mirror directory above all).
    CertServiceConfig certs;
    // lsof, ps and kill: a run past this counts as one that could not run.
    std::chrono::milliseconds program_time_limit{10'000};
    // Run the main commands on the calling thread instead of the serial worker (for the
    // window-stall benchmark's comparison only).
    bool main_commands_inline = false;
};

// What one invocation's body can reach: the managed objects by their parameter names
// ("state", "certService", "tunnelManager", "webhookService") and the application handle
// ("app"). A managed object that was never registered ends the process.
class CommandContext {
public:
    explicit CommandContext(AppHandle app) : app_(std::move(app)) {}

    const AppHandle& app() const { return app_; }
    std::shared_ptr<AppState> state() const;
    std::shared_ptr<CertServiceState> cert_service() const;
    std::shared_ptr<TunnelManager> tunnel_manager() const;
    std::shared_ptr<WebhookServiceState> webhook_service() const;
    const CommandsConfig& config() const;

private:
    AppHandle app_;
};

// The result of a body that never answers (the application restarts under it).
struct NoAnswer {};
// What the dispatcher sends back: a value, an error text, or nothing at all.
using Answer = std::optional<Result<ordered_json>>;

enum class Runs { main, task };

struct Command {
    std::string_view name;
    Runs runs = Runs::task;
    std::function<Answer(CommandContext&, const ArgReader&)> main;
    std::function<boost::asio::awaitable<Answer>(CommandContext&, const ArgReader&)> task;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
ordered_json to_json_value(const T& v) {
    if constexpr (requires { v.to_json(); }) {
        return v.to_json();
    } else if constexpr (is_optional<T>::value) {
        return v ? to_json_value(*v) : ordered_json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        ordered_json arr = ordered_json::array();
        for (const auto& e : v) arr.push_back(to_json_value(e));
        return arr;
    } else {
        return ordered_json(v);
    }
}

template <class R>
Answer to_answer(Result<R> r) {
    if (!r) return Answer(std::unexpected(r.error()));
    if constexpr (std::is_void_v<R>) return Answer(ordered_json(nullptr));
    else if constexpr (std::is_same_v<R, NoAnswer>) return std::nullopt;
    else return Answer(to_json_value(*r));
}

template <class F, class... A>
Command task_command(std::string_view name, F body, Arg<A>... args) {
    Command c{name, Runs::task, {}, {}};
    c.task = [body, args...](CommandContext& ctx, const ArgReader& reader) -> boost::asio::awaitable<Answer> {
        auto values = reader.read(args...);
        if (!values) co_return Answer(std::unexpected(values.error()));
        co_return to_answer(co_await std::apply([&](auto&... v) { return body(ctx, std::move(v)...); }, *values));
    };
    return c;
}

template <class F, class... A>
Command main_command(std::string_view name, F body, Arg<A>... args) {
    Command c{name, Runs::main, {}, {}};
    c.main = [body, args...](CommandContext& ctx, const ArgReader& reader) -> Answer {
        auto values = reader.read(args...);
        if (!values) return Answer(std::unexpected(values.error()));
        return to_answer(std::apply([&](auto&... v) { return body(ctx, std::move(v)...); }, *values));
    };
    return c;
}

}  // namespace pw::commands

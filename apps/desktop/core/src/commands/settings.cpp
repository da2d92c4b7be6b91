/*
 * Serves the settings commands: the data folder, the state of the app's own ports, the
 * notification switch and the reset. The folder commands and the reset start from app_data_dir and
 * use the file helpers, while the port check compares lsof's pids with our own. The notification
 * switch is a flag shared by the whole process. Only the reset is a coroutine, registered with
 * task_command, and it must write its marker before it restarts.
 */
#include <unistd.h>

#include "commands/files.hpp"
#include "commands/groups.hpp"
#include "commands/ports.hpp"
#include "db/database.hpp"
#include "support/app_flags.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"
#include "support/error.hpp"

namespace pw::commands {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logger(log_targets::kCommandsSettings); }

// One row of check_port_status.
struct PortStatus {
    std::uint16_t port;
    std::string name;
    bool bound;
    ordered_json to_json() const {
        ordered_json j = ordered_json::object();
        j["port"] = port;
        j["name"] = name;
        j["bound"] = bound;
        // Every row carries the "error" key: null when bound, otherwise a text such as "Service
        // not running on port 8080".
        j["error"] = nullptr;
        if (!bound) j["error"] = "Service not running on port " + std::to_string(port);
        return j;
    }
};

// Whether this very process listens on the port: our pid among `lsof -t`'s lines.
bool is_port_bound_by_us(const CommandContext& ctx, std::uint16_t port) {
    auto out = run_system_tool(ctx, {"lsof", "-i", ":" + std::to_string(port), "-sTCP:LISTEN", "-t"});
    if (!out || !out->success() || out->stdout_text.empty()) return false;
    std::string own = std::to_string(::getpid());
    std::string text = lossy_utf8(out->stdout_text);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        // Whole lines are compared, so our pid 123 does not match a line "1234". Several processes
        // can share a listening port, hence the walk through all the lines.
        if (trim_whitespace(rest.substr(0, lf)) == own) return true;
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return false;
}

Result<std::string> get_data_dir(CommandContext& ctx) {
    auto dir = ctx.app().app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return lossy_utf8(dir->native());
}

Result<void> open_data_dir(CommandContext& ctx) {
    auto dir = ctx.app().app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    // The file manager needs a folder that exists. One that is already there is not an error, so
    // this can run on each call.
    fs::create_directories(*dir, ec);
    if (ec) return fail("Failed to create data directory: " + os_error_text(ec.value()));
    return open_folder(*dir);
}

Result<std::vector<PortStatus>> check_port_status(CommandContext& ctx) {
    std::vector<PortStatus> rows;
    // Each service costs its own lsof run, in the configured order. A failed run shows as not
    // bound, so one bad lookup does not fail the whole answer.
    for (const auto& s : ctx.config().own_services) rows.push_back({s.port, s.name, is_port_bound_by_us(ctx, s.port)});
    return rows;
}

Result<void> set_notifications_enabled(CommandContext&, bool enabled) {
    // Changes the flag in memory only; nothing is written to disk here.
    NOTIFICATIONS_ENABLED.exchange(enabled);
    return {};
}

Result<bool> get_notifications_enabled(CommandContext&) { return NOTIFICATIONS_ENABLED.load(); }

// Leaves the marker that the next start's database opening acts on, then restarts through
// the normal exit path; the call is never answered.
boost::asio::awaitable<Result<NoAnswer>> reset_app(CommandContext& ctx) {
    auto dir = ctx.app().app_data_dir();
    if (!dir) co_return fail("Failed to get app data dir: ", dir.error());
    fs::path marker = *dir / db::RESET_MARKER;
    // The marker must be written before the restart, or the next start would find nothing to act
    // on. On failure the command answers with the error and the app keeps running. The folder is
    // not created here, so a missing one is such a failure; mode 0600 limits a new marker to its
    // owner.
    if (auto written = write_whole_file(marker, "reset", 0600); !written)
        co_return fail("Failed to create reset marker: ", written.error());
    log().info("Reset marker created at: {}", lossy_utf8(marker.native()));
    ctx.app().restart();
    co_return NoAnswer{};
}

}  // namespace

std::vector<Command> settings_commands() {
    return {
        main_command("get_data_dir", get_data_dir),
        main_command("open_data_dir", open_data_dir),
        main_command("check_port_status", check_port_status),
        main_command("set_notifications_enabled", set_notifications_enabled, arg<bool>("enabled")),
        main_command("get_notifications_enabled", get_notifications_enabled),
        task_command("reset_app", reset_app),
    };
}

}  // namespace pw::commands

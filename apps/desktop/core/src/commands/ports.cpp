/*
 * Finds the process listening on a TCP port and can ask it to end, by running lsof, ps and kill.
 * get_port_info_impl takes the pid and short name from lsof through parse_lsof_listener, then
 * get_process_command swaps the short name for the full command line. Lookup failures collapse
 * into "no listener", while the commands report port 0 and a failed kill as errors. Every tool
 * goes through run_system_tool and so shares one time limit.
 */
#include "commands/ports.hpp"

#include <charconv>
#include <fstream>

#include "commands/groups.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"

namespace pw::commands {
namespace {

spdlog::logger& log() { return logger(log_targets::kCommandsPorts); }

// Lines split at LF, a CR before the LF dropped; a final LF ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into `text`, so its owner must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// A decimal u32 with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // from_chars does not accept a plus sign itself. "+12" gives 12, while "+", "++5", "12x" and
    // 4294967296 (one past the range) give nothing.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The largest process id the kernel hands out.
std::uint32_t pid_max() {
    std::uint32_t v = 0;
    if (std::ifstream in("/proc/sys/kernel/pid_max"); in >> v && v > 0) return v;
    // Used when the kernel's value cannot be read or is 0.
    return 4'194'304;
}

Result<std::optional<PortProcessInfo>> get_port_info(CommandContext& ctx, std::uint16_t port) {
    if (port == 0) return fail("Invalid port number");
    return get_port_info_impl(ctx, port);
}

Result<void> kill_process_on_port(CommandContext& ctx, std::uint16_t port) {
    if (port == 0) return fail("Invalid port number");
    // The pid is looked up afresh for this call; the caller names only a port.
    auto info = get_port_info_impl(ctx, port);
    // Pid 0 would signal our own process group and a wrapped one every process we may signal.
    if (!info || info->pid == 0 || info->pid > pid_max())
        return fail("No process found on port " + std::to_string(port));
    // Signal 15 is SIGTERM, which a process may handle or ignore. Success below means that the
    // signal was sent, not that the process has ended or the port is free.
    auto killed = run_system_tool(ctx, {"kill", "-15", std::to_string(info->pid)});
    if (!killed) return fail("Failed to kill process: ", killed.error());
    if (!killed->success())
        return fail("Failed to kill process " + std::to_string(info->pid) + ": " + lossy_utf8(killed->stderr_text));
    log().info("Killed process {} (PID: {}) on port {}", info->process_name, info->pid, port);
    return {};
}

}  // namespace

Result<ProcessOutput> run_system_tool(const CommandContext& ctx, const std::vector<std::string>& argv) {
    ProcessOptions opts;
    opts.time_limit = ctx.config().program_time_limit;
    return run_process(argv, opts);
}

std::optional<PortProcessInfo> parse_lsof_listener(std::uint16_t port, const std::string& output) {
    // The decoded text needs a name of its own because `lines` points into it; the result copies
    // what it keeps.
    std::string text = lossy_utf8(output);
    auto lines = split_lines(text);
    if (lines.size() < 2) return std::nullopt;
    auto pieces = split_whitespace(lines[1]);
    if (pieces.size() < 2) return std::nullopt;
    auto pid = parse_u32(pieces[1]);
    if (!pid) return std::nullopt;
    // For a second line starting "node 4321", the pid is 4321 and "node" serves as both name and
    // command, until get_port_info_impl finds the full command line.
    return PortProcessInfo{port, *pid, std::string(pieces[0]), std::string(pieces[0])};
}

std::optional<PortProcessInfo> get_port_info_impl(const CommandContext& ctx, std::uint16_t port) {
    // -P and -n keep ports and addresses numeric, which spares lsof the name lookups.
    auto out = run_system_tool(ctx, {"lsof", "-i", ":" + std::to_string(port), "-sTCP:LISTEN", "-P", "-n"});
    if (!out || !out->success() || out->stdout_text.empty()) return std::nullopt;
    auto info = parse_lsof_listener(port, out->stdout_text);
    // When ps gives nothing, for example because the process has just ended, the short name from
    // lsof stays as the command.
    if (info)
        if (auto command = get_process_command(ctx, info->pid)) info->command = std::move(*command);
    return info;
}

std::optional<std::string> get_process_command(const CommandContext& ctx, std::uint32_t pid) {
    // The "=" with nothing after it gives the column an empty title, so ps prints no header line
    // to skip.
    auto out = run_system_tool(ctx, {"ps", "-p", std::to_string(pid), "-o", "command="});
    if (!out || !out->success()) return std::nullopt;
    std::string text = lossy_utf8(out->stdout_text);
    auto trimmed = trim_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::vector<Command> port_commands() {
    return {
        main_command("get_port_info", get_port_info, arg<std::uint16_t>("port")),
        main_command("kill_process_on_port", kill_process_on_port, arg<std::uint16_t>("port")),
    };
}

}  // namespace pw::commands

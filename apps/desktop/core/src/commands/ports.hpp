#pragma once
// Which process listens on a local TCP port, through lsof and ps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "db/favorite_port.hpp"
#include "support/process.hpp"

namespace pw::commands {

// Runs lsof, ps or kill under the configured time limit; a run past it is an Error.
Result<ProcessOutput> run_system_tool(const CommandContext& ctx, const std::vector<std::string>& argv);

// The first listener that `lsof -i :<port> -sTCP:LISTEN -P -n` reports; none whenever the
// lookup fails in any way.
std::optional<PortProcessInfo> get_port_info_impl(const CommandContext& ctx, std::uint16_t port);
// The command line `ps -p <pid> -o command=` prints, trimmed; none when empty or failing.
std::optional<std::string> get_process_command(const CommandContext& ctx, std::uint32_t pid);
// The listener of the second line of lsof's output (the first is its header).
std::optional<PortProcessInfo> parse_lsof_listener(std::uint16_t port, const std::string& output);

}  // namespace pw::commands

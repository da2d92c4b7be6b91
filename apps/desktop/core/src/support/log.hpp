#pragma once
// One process-wide log sink on standard output; one logger per target (module path).
//   static auto& log = pw::logger(pw::log_targets::kProxyService);  // support/log_targets.hpp
//   log.info("Proxy listening on {}", port);
#include <memory>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>

namespace pw {

// Reads PONDWISP_LOG (directives "level" or "target=level", comma separated; only ERROR when
// unset, empty or invalid) and NO_COLOR. Safe to call more than once; later calls do nothing.
void init_logging();
// Level for a target under the directives (exposed for tests).
spdlog::level::level_enum log_level_for(std::string_view directives, std::string_view target);
// The logger of a target, made on first use (logging is set up on demand).
spdlog::logger& logger(std::string_view target);
// Printable form of outside text for a log line: control bytes (CR, LF, ESC, DEL...) become
// \xNN, so a peer cannot end a line or forge one. Every line that carries outside text uses it.
std::string log_safe(std::string_view s);

}  // namespace pw

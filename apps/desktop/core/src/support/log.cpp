/*
 * Gives each log target its own spdlog logger, all writing to one stdout sink. The first call of
 * init_logging or logger sets up the sink and reads the directives from the environment, once.
 * logger then makes a target's logger on first request, takes its level from log_level_for and
 * keeps it in a map. One mutex guards the sink, the directives and the map.
 */
#include "support/log.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <cctype>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <string>
#include <vector>

namespace pw {
namespace {

// Upper-case level names: ERROR, WARN, INFO, DEBUG, TRACE.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::critical:
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::warn: name = " WARN"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            default: name = "TRACE"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones custom flags along with their formatter, so each copy needs its own instance.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string l;
    // Spaces and case do not matter: " Warn " gives warn. An unknown word ends as nullopt, which
    // log_level_for may still take for a target.
    for (char c : s)
        if (c != ' ') l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (l == "error") return spdlog::level::err;
    if (l == "warn") return spdlog::level::warn;
    if (l == "info") return spdlog::level::info;
    if (l == "debug") return spdlog::level::debug;
    if (l == "trace") return spdlog::level::trace;
    if (l == "off") return spdlog::level::off;
    return std::nullopt;
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    // The prefix must end at a module boundary: "a::db" matches "a::db::x" but not "a::dbx".
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

struct LogState {
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> sink;
    std::string directives;
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Built on first use, so static loggers in other source files can be requested during their own
// initialisation.
LogState& state() {
    static LogState s;
    return s;
}

// The caller must hold s.mu. A sink that is already set marks the work as done.
void init_locked(LogState& s) {
    if (s.sink) return;
    const char* nc = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset. Colour is then forced on, even when stdout is not a
    // terminal.
    bool colour = !(nc && *nc);
    s.sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    s.sink->set_formatter(std::move(f));
    // The sink lets every level through; filtering is left to each logger's own level.
    s.sink->set_level(spdlog::level::trace);
    const char* d = std::getenv("PONDWISP_LOG");
    s.directives = d ? d : "";
}

}  // namespace

// The longest matching target wins, a tie goes to the later directive, and a bare level is only
// the fallback. With "info,a=warn,a::db=debug", target "a::db::x" gets debug, "a::c" gets warn and
// "b" gets info.
spdlog::level::level_enum log_level_for(std::string_view directives, std::string_view target) {
    std::optional<spdlog::level::level_enum> global;
    std::optional<spdlog::level::level_enum> best;
    std::size_t best_len = 0;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view d = directives.substr(0, comma);
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        if (d.empty()) continue;
        auto eq = d.find('=');
        if (eq == std::string_view::npos) {
            if (auto lv = parse_level(d)) {
                global = lv;
            } else if (target_matches(target, d) && d.size() >= best_len) {
                // a bare target enables everything for it
                best = spdlog::level::trace;
                best_len = d.size();
            }
            continue;
        }
        auto lv = parse_level(d.substr(eq + 1));
        std::string_view t = d.substr(0, eq);
        // A directive with an unknown level or an empty target is ignored.
        if (lv && !t.empty() && target_matches(target, t) && t.size() >= best_len) {
            best = lv;
            best_len = t.size();
        }
    }
    if (best) return *best;
    if (global) return *global;
    return spdlog::level::err;
}

void init_logging() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    init_locked(s);
}

spdlog::logger& logger(std::string_view target) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    init_locked(s);
    auto it = s.loggers.find(target);
    if (it != s.loggers.end()) return *it->second;
    auto lg = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    lg->set_level(log_level_for(s.directives, target));
    // Flushes after each line, so output is not held back when stdout is a pipe.
    lg->flush_on(spdlog::level::trace);
    // Taken before lg is moved away. It stays valid because the map keeps the logger alive and no
    // entry is erased.
    auto& ref = *lg;
    s.loggers.emplace(std::string(target), std::move(lg));
    return ref;
}

std::string log_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // would be escaped too. A line feed becomes \x0a.
        auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f)
            out += fmt::format("\\x{:02x}", u);
        else
            out += ch;
    }
    return out;
}

}  // namespace pw

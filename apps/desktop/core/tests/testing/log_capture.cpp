/*
 * Records what chosen loggers emit in memory, so that a test can check it. Constructing a capture
 * attaches its state to one hub sink per target and lowers the logger's level where needed. Log
 * calls then pass through the hub into that state, and the query methods work on copies of it.
 * Destroying the capture detaches the state, and the last one to leave a target puts the logger's
 * level back. Locks nest in the order global map, hub, capture state.
 */
#include "testing/log_capture.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <spdlog/sinks/base_sink.h>

#include "support/log.hpp"
#include "testing/eventually.hpp"

namespace pw::testing {

struct LogCapture::State {
    std::vector<std::string> targets;
    spdlog::level::level_enum level;
    // Guards `entries` alone; `targets` and `level` are filled in before the state is attached to
    // a hub and stay unchanged after that.
    mutable std::mutex mu;
    std::vector<std::pair<std::string, std::string>> entries;  // level, text
};

namespace {

std::string level_name(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "OTHER";
    }
}

// One sink per target, added to its logger once and kept: worker threads of a test may still
// log while a capture ends, so the logger's sink list is never changed again.
class Hub final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void attach(std::shared_ptr<LogCapture::State> st) {
        std::lock_guard lk(mutex_);
        captures_.push_back(std::move(st));
    }
    // Returns the number of captures left.
    std::size_t detach(const LogCapture::State* st) {
        std::lock_guard lk(mutex_);
        std::erase_if(captures_, [&](const auto& c) { return c.get() == st; });
        return captures_.size();
    }
    spdlog::level::level_enum lowest() {
        std::lock_guard lk(mutex_);
        // `off` is the highest spdlog level, so it is the neutral start for the minimum and also
        // the result for a hub without captures, which the constructor uses to recognise an idle
        // hub.
        auto l = spdlog::level::off;
        for (auto& c : captures_) l = std::min(l, c->level);
        return l;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // base_sink calls this with `mutex_` held, so the list cannot change during the loop, and
        // once detach has returned no further line reaches that capture.
        for (auto& c : captures_) {
            if (msg.level < c->level) continue;
            std::lock_guard lk(c->mu);
            c->entries.emplace_back(level_name(msg.level), std::string(msg.payload.data(), msg.payload.size()));
        }
    }
    void flush_() override {}

private:
    std::vector<std::shared_ptr<LogCapture::State>> captures_;
};

struct Target {
    std::shared_ptr<Hub> hub;
    spdlog::level::level_enum level_before;
};

std::mutex g_mu;
std::map<std::string, Target, std::less<>> g_targets;

}  // namespace

LogCapture::LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level)
    : st_(std::make_shared<State>()) {
    st_->targets = std::move(targets);
    st_->level = level;
    std::lock_guard lk(g_mu);
    for (const auto& t : st_->targets) {
        auto& lg = pw::logger(t);
        auto it = g_targets.find(t);
        if (it == g_targets.end()) {
            it = g_targets.emplace(t, Target{std::make_shared<Hub>(), lg.level()}).first;
            lg.sinks().push_back(it->second.hub);
        } else if (it->second.hub->lowest() == spdlog::level::off) {
            // The hub stays in the map after its last capture has gone, and the logger's level may
            // have changed since, so the level to restore is read afresh.
            it->second.level_before = lg.level();
        }
        it->second.hub->attach(st_);
        // This can only lower the level: a logger at info goes to debug for a debug capture, while
        // one at trace stays there and the hub drops what the capture did not ask for.
        lg.set_level(std::min(lg.level(), it->second.hub->lowest()));
    }
}

LogCapture::LogCapture(std::string_view target, spdlog::level::level_enum level)
    : LogCapture(std::vector<std::string>{std::string(target)}, level) {}

LogCapture::~LogCapture() {
    std::lock_guard lk(g_mu);
    for (const auto& t : st_->targets) {
        auto& target = g_targets.at(t);
        // While another capture remains, the level stays as low as it was; the hub still filters
        // by the remaining capture's own level.
        if (target.hub->detach(st_.get()) == 0) pw::logger(t).set_level(target.level_before);
    }
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lk(st_->mu);
    std::vector<std::string> out;
    for (const auto& [level, text] : st_->entries) out.push_back(level + " " + text);
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lk(st_->mu);
    std::vector<std::string> out;
    for (const auto& e : st_->entries) out.push_back(e.second);
    return out;
}

bool LogCapture::has(std::string_view line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

// Counts lines, not occurrences, and searches the level prefix too, so "INFO" matches the info
// lines whatever their text.
int LogCapture::count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
    return eventually([&] { return contains(text); }, limit);
}

void LogCapture::clear() {
    std::lock_guard lk(st_->mu);
    st_->entries.clear();
}

}  // namespace pw::testing

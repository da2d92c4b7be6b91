#pragma once
// Log lines of some targets, captured while the object lives.
#include <chrono>
#include <memory>
#include <spdlog/common.h>
#include <string>
#include <string_view>
#include <vector>

namespace pw::testing {

class LogCapture {
public:
    // Captures what the targets log at `level` and above.
    explicit LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level = spdlog::level::debug);
    explicit LogCapture(std::string_view target, spdlog::level::level_enum level = spdlog::level::debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "INFO Text", "DEBUG Text", "WARN Text", "ERROR Text" in order.
    std::vector<std::string> lines() const;
    // The texts alone, in order.
    std::vector<std::string> messages() const;
    // Whether a line is exactly `line`.
    bool has(std::string_view line) const;
    // Whether (how many) lines hold `text`.
    bool contains(std::string_view text) const;
    int count(std::string_view text) const;
    // Waits until a line holds `text`.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace pw::testing

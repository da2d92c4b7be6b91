/*
 * Checks that pw::spawn_task turns whatever a task throws into a single log line and keeps it away
 * from io_context::run. Each case queues a task with the given body and then a second one on the
 * same context, which must still run.
 */
#include "support/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log.hpp"
#include "testing/log_capture.hpp"

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "pondwisp_tests::spawn";

// co_return makes this a coroutine, so body runs, and throws, inside the spawned task and not at
// the call. Taking body by value keeps a copy alive in the coroutine.
asio::awaitable<void> ends_with(std::function<void()> body) {
    body();
    co_return;
}

}  // namespace

TEST(SpawnTask, WhatATaskThrowsIsLoggedOnceAndTheRunGoesOn) {
    const struct {
        const char* name;
        std::function<void()> body;
        std::vector<std::string> lines;
    } cases[] = {
        {"normal end", [] {}, {}},
        {"standard exception", [] { throw std::runtime_error("boom"); }, {"ERROR Probe failed: boom"}},
        {"other exception", [] { throw 42; }, {"ERROR Probe failed"}},
        {"message with a line break", [] { throw std::runtime_error("a\nERROR forged"); },
         {"ERROR Probe failed: a\\x0aERROR forged"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps earlier lines out of the comparison.
        pw::testing::LogCapture logs{kTarget};
        asio::io_context io;
        bool after = false;
        pw::spawn_task(io.get_executor(), ends_with(c.body), pw::logger(kTarget), "Probe");
        pw::spawn_task(io.get_executor(), [&]() -> asio::awaitable<void> {
            after = true;
            co_return;
        }, pw::logger(kTarget), "Next");
        EXPECT_NO_THROW(io.run());
        EXPECT_TRUE(after);
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

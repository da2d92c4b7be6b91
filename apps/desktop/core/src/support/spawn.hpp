#pragma once
// Starting a coroutine that nobody awaits. Boost's `detached` token drops what such a task
// throws without a word; spawn_task logs it on the caller's logger instead, and the run time
// goes on.
//   pw::spawn_task(ex, serve_connection(std::move(sock)), log(), "Webhook connection");
//   // a std::runtime_error("boom") escaping it logs the error "Webhook connection failed: boom"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <spdlog/logger.h>
#include <string>
#include <string_view>
#include <utility>

namespace pw {

// What a task ended with: nothing for a normal end, else the error "{what} failed: {message}"
// (the message with its control bytes escaped), "{what} failed" for a non-standard exception.
void log_task_end(std::exception_ptr e, spdlog::logger& log, std::string_view what);

// Spawns `task` (an awaitable<void>, or a function returning one) on `ex`. The logger must
// outlive the task (every pw::logger does).
template <class Executor, class Task>
void spawn_task(const Executor& ex, Task&& task, spdlog::logger& log, std::string_view what) {
    boost::asio::co_spawn(ex, std::forward<Task>(task),
                          [&log, what = std::string(what)](std::exception_ptr e) { log_task_end(e, log, what); });
}

}  // namespace pw

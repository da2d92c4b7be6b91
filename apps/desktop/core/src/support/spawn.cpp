/*
 * Turns the exception that ended a task into one log line, rethrowing it to reach its message.
 */
#include "support/spawn.hpp"

#include "support/log.hpp"

namespace pw {

void log_task_end(std::exception_ptr e, spdlog::logger& log, std::string_view what) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        log.error("{} failed: {}", what, log_safe(err.what()));
    } catch (...) {
        log.error("{} failed", what);
    }
}

}  // namespace pw

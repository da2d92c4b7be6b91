#pragma once
// The logger of the database's own files (connection, schema changes, the data directory, init).

#include <spdlog/logger.h>

#include "support/log.hpp"
#include "support/log_targets.hpp"

namespace pw::db {

inline spdlog::logger& log() {
    static auto& l = pw::logger(log_targets::kDatabase);
    return l;
}

}  // namespace pw::db

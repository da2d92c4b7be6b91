#pragma once
// The data directory that holds the database: private to the user, and emptied of the
// database and the certificates when a reset was asked for (the marker file RESET_MARKER).
#include <filesystem>

#include "support/error.hpp"

namespace pw::db {

// Creates `dir` with mode 0700, or checks that the existing one is the user's own directory.
Result<void> ensure_data_dir(const std::filesystem::path& dir);
// Whether `dir` holds the reset marker (an entry of any kind).
bool reset_pending(const std::filesystem::path& dir);
// Deletes the database with its journal files and the certificates directory, then the
// marker. A failure stops there and leaves the marker for the next start.
Result<void> perform_reset(const std::filesystem::path& dir);

}  // namespace pw::db

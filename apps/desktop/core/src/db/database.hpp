#pragma once
// The one SQLite database of the process (namespace pw::db).
//
//   pw::db::init(data_dir)      once per process: reset if marked, open, schema, migrations,
//                               then publish the connection (DB_CONNECTION).
//   pw::db::with_connection(f)  runs f(Connection&) under the connection mutex; fails with
//                               "Database not initialized" before a successful init.
//
// Connection and Statement (db/connection.hpp) wrap the C API; the repositories
// (db/repositories.hpp) are built on them. The steps of init have files of their own:
// db/data_dir.hpp, db/schema.hpp, db/migrations.hpp.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "db/connection.hpp"
#include "support/error.hpp"

namespace pw::db {

inline constexpr std::string_view DATABASE_FILE = "pondwisp.db";
inline constexpr std::string_view RESET_MARKER = ".reset_pending";
inline constexpr std::string_view CERTS_DIR = "certs";

// The published connection: one mutex owning the one connection.
struct SharedConnection {
    explicit SharedConnection(Connection c) : connection(std::move(c)) {}
    ~SharedConnection();
    std::mutex mutex;
    Connection connection;
    // The write-ahead log as sync_write_ahead_log opened it, under its own mutex.
    std::mutex log_mutex;
    int log_fd = -1;
};

struct InitOptions {
    // How long a database that another process holds locked is tried again (each try waits
    // the busy time-out); zero fails at the first try.
    std::chrono::milliseconds locked_retry{0};
};

// Opens the database of `data_dir` (created with mode 0700 when missing; the file gets mode
// 0600) after a pending reset, applies the schema and migrations, and publishes it.
// A second call fails with "Database path already set".
Result<void> init(const std::filesystem::path& data_dir, const InitOptions& options = {});
// As init, for a data directory that the platform may fail to give
// ("Failed to get app data dir: " + its message).
Result<void> init_from_app_dir(const Result<std::filesystem::path>& data_dir);

// The published connection, or null before a successful init.
std::shared_ptr<SharedConnection> shared_connection();
// The path set by init, if any.
std::optional<std::filesystem::path> database_path();
// For tests only: empties both cells, so that the next init opens another data directory.
// Whoever still holds the old connection keeps it until letting go.
void forget_for_tests();

// Flushes the write-ahead log to the disk: every commit made before the call then survives a
// power loss, also one made with its sync deferred (WebhookRequestRepository::insert_batch).
// Takes no connection mutex, so commits go on meanwhile. Without a write-ahead log every
// commit was synced already: nothing to do.
Result<void> sync_write_ahead_log();

// Runs f(Connection&) holding the connection mutex for its duration (one statement).
template <class F>
auto with_connection(F&& f) -> decltype(f(std::declval<Connection&>())) {
    auto shared = shared_connection();
    if (!shared) return fail("Database not initialized");
    std::lock_guard lock(shared->mutex);
    return f(shared->connection);
}

}  // namespace pw::db

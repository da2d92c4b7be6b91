#pragma once
// The one SQLite database of the process (namespace pw::db).
//
//   pw::db::init(data_dir)      once per process: reset if marked, open, schema, migrations,
//                               then publish the connection (DB_CONNECTION).
//   pw::db::with_connection(f)  runs f(Connection&) under the connection mutex; fails with
//                               "Database not initialized" before a successful init.
//
// Connection and Statement are a thin wrapper over the C API that returns values: every
// failure is an Error carrying the engine's message or a column-conversion message such as
// "Invalid column type Null at index: 4, name: target_https". Statements use numbered
// parameters ?1, ?2, ... The repositories (db/repositories.hpp) are built on it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pw::db {

inline constexpr std::string_view DATABASE_FILE = "pondwisp.db";
inline constexpr std::string_view RESET_MARKER = ".reset_pending";
inline constexpr std::string_view CERTS_DIR = "certs";

using Bytes = std::vector<std::uint8_t>;

class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    ~Statement();

    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_int(int index, std::int64_t value);
    Result<void> bind_null(int index);
    Result<void> bind_blob(int index, const Bytes& value);  // empty stays an empty BLOB

    // Binds ?1..?n in order: text (string, string_view, const char*), bool (1/0), integers,
    // optional<...> of those (none as NULL) and optional<Bytes>.
    template <class... Args>
    Result<void> bind_all(const Args&... args) {
        int index = 0;
        Result<void> r;
        ((r.has_value() ? (void)(r = bind_value(++index, args)) : (void)0), ...);
        return r;
    }

    // Makes the statement ready to run again: bindings cleared, no row.
    void reset();

    // Advances to the next row: true while a row is available, false when done.
    Result<bool> step();
    // Runs a statement that returns no rows to completion.
    Result<void> run();

    // Strict reads of a column of the current row.
    Result<std::string> text(int col) const;                   // TEXT only
    Result<std::optional<std::string>> optional_text(int col) const;  // TEXT or NULL
    Result<std::int32_t> int32(int col) const;                 // INTEGER in i32 range
    Result<bool> boolean(int col) const;                       // int32, non-zero is true
    Result<std::uint16_t> uint16(int col) const;               // int32 cut to its low 16 bits
    Result<std::optional<std::uint16_t>> optional_uint16(int col) const;
    Result<std::optional<Bytes>> optional_blob(int col) const;  // BLOB or NULL

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    Result<void> bind_value(int i, std::string_view v) { return bind_text(i, v); }
    Result<void> bind_value(int i, const std::string& v) { return bind_text(i, v); }
    Result<void> bind_value(int i, const char* v) { return bind_text(i, v); }
    Result<void> bind_value(int i, bool v) { return bind_int(i, v ? 1 : 0); }
    Result<void> bind_value(int i, const Bytes& v) { return bind_blob(i, v); }
    template <class T>
        requires std::is_integral_v<T>
    Result<void> bind_value(int i, T v) {
        return bind_int(i, static_cast<std::int64_t>(v));
    }
    template <class T>
    Result<void> bind_value(int i, const std::optional<T>& v) {
        if (!v) return bind_null(i);
        return bind_value(i, *v);
    }

    Error engine_error() const;
    Error column_type_error(int col) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    // Read-write, create, URI names, no engine mutex, extended result codes, busy time-out
    // 5000 ms, foreign keys on.
    static Result<Connection> open(const std::filesystem::path& path);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    ~Connection();

    // Runs several ;-separated statements; stops at the first error.
    Result<void> execute_batch(std::string_view sql);
    // Runs a batch inside BEGIN IMMEDIATE ... COMMIT; any error rolls the whole batch back.
    Result<void> execute_in_transaction(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::uint32_t changes() const;
    sqlite3* handle() const { return db_; }

    // Puts the file in write-ahead-log mode, each commit synced (synchronous FULL). A file
    // system that cannot keep such a log leaves the file in its journal mode (logged).
    Result<void> use_write_ahead_log(const std::filesystem::path& db_path);
    // Whether commits go to a write-ahead log.
    bool write_ahead_log() const { return write_ahead_log_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    bool write_ahead_log_ = false;
};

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

#pragma once
// A thin wrapper over SQLite's C API that returns values: every failure is an Error carrying
// the engine's message or a column-conversion message such as
// "Invalid column type Null at index: 4, name: target_https". Statements use numbered
// parameters ?1, ?2, ...
//
//   auto st = conn.prepare("SELECT name FROM domains WHERE id = ?1");
//   if (!st) return std::unexpected(st.error());
//   if (auto b = st->bind_all(id); !b) return b;
//   for (auto row = st->step(); row && *row; row = st->step()) names.push_back(*st->text(0));
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pw::db {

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

}  // namespace pw::db

/*
 * Wraps SQLite handles in move-only owners and turns its return codes into Result values.
 * Connection::open yields a configured connection, prepare makes a Statement from it, and the
 * caller binds parameters, steps to a row and reads columns, in that order. Column reads check the
 * stored type first, so SQLite's silent conversions don't hide bad data. Error texts come from the
 * connection's latest failure, so they are fetched right after the call that failed.
 */
#include "db/connection.hpp"

#include <fmt/format.h>
#include <limits>
#include <sqlite3.h>
#include <utility>

#include "support/log.hpp"
#include "db/database_log.hpp"
#include "support/log_targets.hpp"

namespace pw::db {
namespace fs = std::filesystem;

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
    }
    return "Unknown";
}

std::string db_message(sqlite3* db) {
    // The returned text belongs to the connection and changes with later calls on it, so it is
    // copied into a string at once.
    const char* m = db ? sqlite3_errmsg(db) : nullptr;
    return m ? m : "unknown database error";
}

}  // namespace

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    // Without this check a self-move would finalize the statement and then store the dead pointer
    // back, to be finalized again by the destructor.
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(o.db_, nullptr);
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::engine_error() const { return Error{db_message(db_)}; }

Error Statement::column_type_error(int col) const {
    // SQLite may return null for the name when memory runs out, and a null must not reach the
    // formatter.
    const char* name = sqlite3_column_name(stmt_, col);
    return Error{fmt::format("Invalid column type {} at index: {}, name: {}",
                             type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "")};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
    // A non-null pointer so that the empty text stays text, not NULL.
    const char* p = value.data() ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may go away before the
    // statement runs. Parameter indexes start at 1, while the column indexes of the readers start
    // at 0.
    if (sqlite3_bind_text64(stmt_, index, p, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(engine_error());
    return {};
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(engine_error());
    return {};
}

Result<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(engine_error());
    return {};
}

Result<void> Statement::bind_blob(int index, const Bytes& value) {
    // sqlite3_bind_blob with a null pointer would bind NULL.
    int rc = value.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                           : sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(engine_error());
    return {};
}

void Statement::reset() {
    // The error of the last step was reported by that step.
    (void)sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bound values; without this second call a parameter left unbound on
    // the next run would reuse the old value instead of NULL.
    sqlite3_clear_bindings(stmt_);
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(engine_error());
}

Result<void> Statement::run() {
    for (;;) {
        // Rows that do turn up are dropped, and the loop goes on until the statement is done, so
        // its full effect takes place.
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

Result<std::string> Statement::text(int col) const {
    // The type is checked before the value is fetched, because sqlite3_column_text converts other
    // types. An integer 5 is thus an error here, not the text "5".
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_type_error(col));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The length is asked for after the text, so that it counts the bytes of the UTF-8 form. Using
    // it also keeps text with embedded zero bytes whole.
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
    auto t = text(col);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

Result<std::int32_t> Statement::int32(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_type_error(col));
    sqlite3_int64 v = sqlite3_column_int64(stmt_, col);
    // Read as 64 bits first so that a large value is reported: 2147483648 gives an error instead
    // of wrapping to a negative number.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return fail(fmt::format("Integer {} out of range at index {}", v, col));
    return static_cast<std::int32_t>(v);
}

Result<bool> Statement::boolean(int col) const {
    auto v = int32(col);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

Result<std::uint16_t> Statement::uint16(int col) const {
    auto v = int32(col);
    if (!v) return std::unexpected(v.error());
    // Values outside 0..65535 wrap instead of failing: 70000 becomes 4464 and -1 becomes 65535.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(*v) & 0xFFFFu);
}

Result<std::optional<std::uint16_t>> Statement::optional_uint16(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::uint16_t>();
    auto v = uint16(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::uint16_t>(*v);
}

Result<std::optional<Bytes>> Statement::optional_blob(int col) const {
    int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::optional<Bytes>();
    if (type != SQLITE_BLOB) return std::unexpected(column_type_error(col));
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for a zero-length blob. That becomes an empty Bytes, kept
    // distinct from the empty optional that stands for NULL.
    if (!p || n <= 0) return std::optional<Bytes>(Bytes{});
    return std::optional<Bytes>(Bytes(p, p + n));
}

Result<Connection> Connection::open(const fs::path& path) {
    // No page cache starts with a bulk allocation: a statement's temporary b-trees (a sort, an
    // IN list) would take one each and give it back, and a block that large, freed, has the
    // C library give memory back to the system every time. Only before the engine's first
    // use; later it stays as it was.
    static const int no_bulk [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3* raw = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves out the engine's lock on the connection, so two threads must not
    // use it at the same time.
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    Connection conn(raw);  // closes on every failure path
    // A failed open usually still hands back a handle, which carries the message and must be
    // closed. It is null when SQLite could not allocate it, and then just the code can be
    // described.
    if (rc != SQLITE_OK) return fail(raw ? db_message(raw) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(raw, 1);
    // A call that meets another connection's lock retries for up to five seconds before it reports
    // the database as busy.
    sqlite3_busy_timeout(raw, 5000);
    int fk = 0;
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk) != SQLITE_OK) return fail(db_message(raw));
    // The setting is read back because an SQLite built without foreign key support accepts the
    // request and leaves it off.
    if (fk != 1) return fail("Foreign key enforcement could not be enabled");
    return conn;
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), write_ahead_log_(std::exchange(o.write_ahead_log_, false)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // With sqlite3_close_v2 the handle lives on until its last statement is finalized, so a
        // Statement may outlive its Connection.
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
        write_ahead_log_ = std::exchange(o.write_ahead_log_, false);
    }
    return *this;
}

// A commit appends to the write-ahead log and syncs it before it returns: a committed row
// survives the process being killed and the machine losing power, at one sync per commit
// (the rollback journal takes four). The mode stays with the file; the log and its index
// take the file's mode.
Result<void> Connection::use_write_ahead_log(const fs::path& db_path) {
    auto st = prepare("PRAGMA journal_mode=WAL");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    std::string mode = *row ? st->text(0).value_or("") : "";
    write_ahead_log_ = mode == "wal";
    if (!write_ahead_log_)
        log().warn("The database keeps journal mode {} (no write-ahead log here): {}", mode, db_path.string());
    return execute_batch("PRAGMA synchronous=FULL");
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Result<void> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view doesn't promise.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : db_message(db_);
        sqlite3_free(err);
        return fail(std::move(msg));
    }
    return {};
}

Result<void> Connection::execute_in_transaction(std::string_view sql) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens before
    // any of the batch has run.
    if (auto r = execute_batch("BEGIN IMMEDIATE"); !r) return r;
    auto r = execute_batch(sql);
    if (r) r = execute_batch("COMMIT");
    // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail.
    // Autocommit is off only while a transaction is open, as after a failed statement or a busy
    // COMMIT. The first error is what the caller gets.
    if (!r && !sqlite3_get_autocommit(db_)) (void)execute_batch("ROLLBACK");
    return r;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled; several at once belong in execute_batch.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return fail(db_message(db_));
    }
    // Empty or comment-only SQL compiles without error to a null statement, so it is turned into a
    // failure here.
    if (!stmt) return fail("Statement is empty");
    return Statement(db_, stmt);
}

// The count belongs to the connection, so read it before another statement changes rows.
std::uint32_t Connection::changes() const { return static_cast<std::uint32_t>(sqlite3_changes64(db_)); }

}  // namespace pw::db

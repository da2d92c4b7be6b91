#include "db/database.hpp"

#include <fmt/format.h>
#include <limits>
#include <sqlite3.h>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log.hpp"
#include "support/owned_files.hpp"
#include "support/log_targets.hpp"

namespace pw::db {
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
    static auto& l = pw::logger(log_targets::kDatabase);
    return l;
}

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
    const char* m = db ? sqlite3_errmsg(db) : nullptr;
    return m ? m : "unknown database error";
}

// Process-wide cells, each set once.
struct Cells {
    std::mutex mu;
    std::optional<fs::path> path;               // DB_PATH
    std::shared_ptr<SharedConnection> connection;  // DB_CONNECTION
};

// Never destroyed: the database thread may still be in a statement while the process exits.
Cells& cells() {
    static Cells* c = new Cells;
    return *c;
}

std::string fs_message(const std::error_code& ec, const fs::path& p) {
    return fmt::format("{}: {}", ec.message(), p.string());
}

// Any kind of entry counts; a failed check counts as absent.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

Result<void> ensure_data_dir(const fs::path& dir) {
    // Captured requests hold other people's headers and bodies: private to the user.
    if (auto r = create_private_dir(dir); !r) return r;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail(fs_message(std::make_error_code(std::errc::not_a_directory), dir));
    return {};
}

Result<void> remove_file(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return fail(fs_message(ec, p));
    return {};
}

Result<void> perform_reset(const fs::path& dir) {
    log().info("Reset marker found, performing full reset");
    const fs::path db_file = dir / DATABASE_FILE;
    if (entry_exists(db_file)) {
        if (auto r = remove_file(db_file); !r) return r;
        log().info("Deleted database: {}", db_file.string());
    }
    // A stale journal beside a new database would be applied to it.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path side = db_file;
        side += suffix;
        if (entry_exists(side))
            if (auto r = remove_file(side); !r) return r;
    }
    const fs::path certs = dir / CERTS_DIR;
    if (entry_exists(certs)) {
        std::error_code ec;
        fs::remove_all(certs, ec);
        if (ec) return fail(fs_message(ec, certs));
        log().info("Deleted certificates directory: {}", certs.string());
    }
    if (auto r = remove_file(dir / RESET_MARKER); !r) return r;
    log().info("Reset complete");
    return {};
}

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS domains (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    target_host TEXT NOT NULL DEFAULT '127.0.0.1',
    target_port INTEGER NOT NULL,
    target_https INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tunnels (
    id TEXT PRIMARY KEY,
    domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
    subdomain TEXT NOT NULL,
    server_url TEXT NOT NULL,
    auth_token TEXT,
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS certificates (
    id TEXT PRIMARY KEY,
    domain_name TEXT NOT NULL UNIQUE,
    cert_pem TEXT NOT NULL,
    key_pem TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    trusted INTEGER DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS traffic (
    id TEXT PRIMARY KEY,
    domain_id TEXT REFERENCES domains(id) ON DELETE SET NULL,
    timestamp TEXT NOT NULL,
    method TEXT NOT NULL,
    url TEXT NOT NULL,
    request_headers TEXT NOT NULL,
    request_body BLOB,
    response_status INTEGER,
    response_headers TEXT,
    response_body BLOB,
    duration_ms INTEGER,
    is_webhook INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS webhooks (
    id TEXT PRIMARY KEY,
    tunnel_id TEXT,
    name TEXT,
    public_url TEXT,
    auto_response_status INTEGER DEFAULT 200,
    auto_response_headers TEXT,
    auto_response_body TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS webhook_requests (
    id TEXT PRIMARY KEY,
    webhook_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    method TEXT NOT NULL,
    path TEXT NOT NULL,
    query_string TEXT,
    headers TEXT NOT NULL,
    body BLOB,
    source_ip TEXT,
    response_status INTEGER,
    FOREIGN KEY (webhook_id) REFERENCES webhooks(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS favorite_ports (
    id TEXT PRIMARY KEY,
    port INTEGER NOT NULL UNIQUE,
    name TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_domains_name ON domains(name);
CREATE INDEX IF NOT EXISTS idx_traffic_timestamp ON traffic(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_traffic_domain ON traffic(domain_id);
CREATE INDEX IF NOT EXISTS idx_webhook_requests_webhook_id ON webhook_requests(webhook_id);
CREATE INDEX IF NOT EXISTS idx_webhook_requests_timestamp ON webhook_requests(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_favorite_ports_port ON favorite_ports(port);
)sql";

constexpr std::string_view TUNNELS_REBUILD = R"sql(
CREATE TABLE tunnels_new (
    id TEXT PRIMARY KEY,
    domain_id TEXT,
    subdomain TEXT NOT NULL,
    server_url TEXT NOT NULL,
    auth_token TEXT,
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL
);
INSERT INTO tunnels_new SELECT * FROM tunnels;
DROP TABLE tunnels;
ALTER TABLE tunnels_new RENAME TO tunnels;
)sql";

constexpr std::string_view WEBHOOKS_REBUILD = R"sql(
DROP INDEX IF EXISTS idx_webhooks_path;
DROP TABLE webhooks;
CREATE TABLE webhooks (
    id TEXT PRIMARY KEY,
    tunnel_id TEXT,
    name TEXT,
    public_url TEXT,
    auto_response_status INTEGER DEFAULT 200,
    auto_response_headers TEXT,
    auto_response_body TEXT,
    created_at TEXT NOT NULL DEFAULT ''
);
)sql";

struct AddedColumn {
    std::string_view name;
    std::string_view statement;
};

constexpr AddedColumn WEBHOOK_COLUMNS[] = {
    {"tunnel_id", "ALTER TABLE webhooks ADD COLUMN tunnel_id TEXT"},
    {"name", "ALTER TABLE webhooks ADD COLUMN name TEXT"},
    {"public_url", "ALTER TABLE webhooks ADD COLUMN public_url TEXT"},
    {"auto_response_status", "ALTER TABLE webhooks ADD COLUMN auto_response_status INTEGER DEFAULT 200"},
    {"auto_response_headers", "ALTER TABLE webhooks ADD COLUMN auto_response_headers TEXT"},
    {"auto_response_body", "ALTER TABLE webhooks ADD COLUMN auto_response_body TEXT"},
    {"created_at", "ALTER TABLE webhooks ADD COLUMN created_at TEXT NOT NULL DEFAULT ''"},
};

Result<void> migrate_tunnels_table(Connection& conn) {
    std::string sql;
    {
        auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='tunnels'");
        if (!st) return {};
        auto row = st->step();
        if (!row || !*row) return {};
        auto text = st->text(0);
        if (!text) return {};
        sql = std::move(*text);
    }
    if (sql.find("REFERENCES domains") == std::string::npos) return {};
    log().info("Migrating tunnels table to remove foreign key constraint");
    if (auto r = conn.execute_in_transaction(TUNNELS_REBUILD); !r) return r;
    log().info("Tunnels table migrated successfully");
    return {};
}

Result<void> run_table_migrations(Connection& conn) {
    std::vector<std::string> columns;
    {
        auto st = conn.prepare("PRAGMA table_info(webhooks)");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            if (auto name = st->text(1)) columns.push_back(std::move(*name));
        }
    }
    auto has = [&](std::string_view n) {
        for (const auto& c : columns)
            if (c == n) return true;
        return false;
    };
    if (has("path")) {
        log().info("Detected old webhooks schema with 'path' column, recreating table");
        if (auto r = conn.execute_in_transaction(WEBHOOKS_REBUILD); !r) return r;
        log().info("Recreated webhooks table with new schema");
        return {};
    }
    for (const auto& col : WEBHOOK_COLUMNS) {
        if (has(col.name)) continue;
        if (auto r = conn.execute_batch(col.statement); !r) return r;
        log().info("Added {} column to webhooks table", col.name);
    }
    return {};
}

Result<void> run_migrations(Connection& conn) {
    if (auto r = migrate_tunnels_table(conn); !r) return r;
    if (auto r = run_table_migrations(conn); !r) return r;
    log().info("Database migrations complete");
    return {};
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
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
    const char* name = sqlite3_column_name(stmt_, col);
    return Error{fmt::format("Invalid column type {} at index: {}, name: {}",
                             type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "")};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
    // A non-null pointer so that the empty text stays text, not NULL.
    const char* p = value.data() ? value.data() : "";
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
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

Result<std::string> Statement::text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_type_error(col));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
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
    if (!p || n <= 0) return std::optional<Bytes>(Bytes{});
    return std::optional<Bytes>(Bytes(p, p + n));
}

// ---- Connection ----

Result<Connection> Connection::open(const fs::path& path) {
    // No page cache starts with a bulk allocation: a statement's temporary b-trees (a sort, an
    // IN list) would take one each and give it back, and a block that large, freed, has the
    // C library give memory back to the system every time. Only before the engine's first
    // use; later it stays as it was.
    static const int no_bulk [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    Connection conn(raw);  // closes on every failure path
    if (rc != SQLITE_OK) return fail(raw ? db_message(raw) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    int fk = 0;
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk) != SQLITE_OK) return fail(db_message(raw));
    if (fk != 1) return fail("Foreign key enforcement could not be enabled");
    return conn;
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), write_ahead_log_(std::exchange(o.write_ahead_log_, false)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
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
    if (auto r = execute_batch("BEGIN IMMEDIATE"); !r) return r;
    auto r = execute_batch(sql);
    if (r) r = execute_batch("COMMIT");
    if (!r && !sqlite3_get_autocommit(db_)) (void)execute_batch("ROLLBACK");
    return r;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return fail(db_message(db_));
    }
    if (!stmt) return fail("Statement is empty");
    return Statement(db_, stmt);
}

std::uint32_t Connection::changes() const { return static_cast<std::uint32_t>(sqlite3_changes64(db_)); }

// ---- init ----

SharedConnection::~SharedConnection() {
    if (log_fd >= 0) ::close(log_fd);
}

Result<void> sync_write_ahead_log() {
    auto shared = shared_connection();
    if (!shared) return fail("Database not initialized");
    if (!shared->connection.write_ahead_log()) return {};
    auto path = database_path();
    if (!path) return fail("Database not initialized");
    const std::string log_path = path->string() + "-wal";
    std::lock_guard lk(shared->log_mutex);
    // The log is made by the first commit; another start of the engine may have made it anew.
    struct stat named {}, held {};
    if (::stat(log_path.c_str(), &named) != 0) return fail(log_path + ": " + std::strerror(errno));
    if (shared->log_fd >= 0 && (::fstat(shared->log_fd, &held) != 0 || held.st_ino != named.st_ino ||
                                held.st_dev != named.st_dev)) {
        ::close(shared->log_fd);
        shared->log_fd = -1;
    }
    if (shared->log_fd < 0) {
        shared->log_fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (shared->log_fd < 0) return fail(log_path + ": " + std::strerror(errno));
    }
    if (::fdatasync(shared->log_fd) != 0) return fail(log_path + ": " + std::strerror(errno));
    return {};
}

std::shared_ptr<SharedConnection> shared_connection() {
    auto& c = cells();
    std::lock_guard lk(c.mu);
    return c.connection;
}

std::optional<fs::path> database_path() {
    auto& c = cells();
    std::lock_guard lk(c.mu);
    return c.path;
}

void forget_for_tests() {
    auto& c = cells();
    std::lock_guard lk(c.mu);
    c.path.reset();
    c.connection.reset();
}

namespace {

// Steps 4 to 8: open, schema, migrations. `locked` tells whether a failure came from a lock
// that another connection held past the busy time-out.
Result<Connection> open_and_migrate(const fs::path& db_path, bool& locked) {
    locked = false;
    auto conn = Connection::open(db_path);
    if (!conn) return std::unexpected(conn.error());
    std::error_code ec;
    fs::permissions(db_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) log().warn("Could not restrict the database file's mode: {}", fs_message(ec, db_path));
    auto r = conn->use_write_ahead_log(db_path);
    if (r) r = conn->execute_batch(SCHEMA);
    if (r) r = run_migrations(*conn);
    if (!r) {
        int code = sqlite3_errcode(conn->handle()) & 0xff;
        locked = code == SQLITE_BUSY || code == SQLITE_LOCKED;
        return std::unexpected(r.error());
    }
    return conn;
}

}  // namespace

Result<void> init(const fs::path& data_dir, const InitOptions& options) {
    if (auto r = ensure_data_dir(data_dir); !r) return r;
    if (entry_exists(data_dir / RESET_MARKER))
        if (auto r = perform_reset(data_dir); !r) return r;

    const fs::path db_path = data_dir / DATABASE_FILE;
    log().info("Database path: {}", db_path.string());
    {
        auto& c = cells();
        std::lock_guard lk(c.mu);
        if (c.path) return fail("Database path already set");
        c.path = db_path;
    }

    const auto give_up = std::chrono::steady_clock::now() + options.locked_retry;
    bool told = false;
    for (;;) {
        bool locked = false;
        auto conn = open_and_migrate(db_path, locked);
        if (conn) {
            auto& c = cells();
            std::lock_guard lk(c.mu);
            if (c.connection) return fail("Database already initialized");
            c.connection = std::make_shared<SharedConnection>(std::move(*conn));
            break;
        }
        if (!locked || std::chrono::steady_clock::now() >= give_up) return std::unexpected(conn.error());
        if (!told) {
            log().warn("Database is locked by another process, trying again for up to {} s: {}",
                       std::chrono::duration_cast<std::chrono::seconds>(options.locked_retry).count(),
                       conn.error().message);
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    log().info("Database initialized successfully");
    return {};
}

Result<void> init_from_app_dir(const Result<fs::path>& data_dir) {
    if (!data_dir) return fail("Failed to get app data dir: " + data_dir.error().message);
    return init(*data_dir);
}

}  // namespace pw::db

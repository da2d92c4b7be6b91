/*
 * Opens the process's one SQLite database and publishes it for all later statements. init checks
 * the data directory, carries out a pending reset, records the path, then opens, applies the
 * schema and migrates, and only a connection that got through all of that is published. The path
 * and the connection sit in process-wide cells under one mutex, which is held just long enough to
 * read or set them, never while the file is being opened. sync_write_ahead_log works beside the
 * connection with a descriptor and a mutex of its own.
 */
#include "db/database.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "db/data_dir.hpp"
#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "support/log.hpp"
#include "db/database_log.hpp"
#include "support/log_targets.hpp"

namespace pw::db {
namespace fs = std::filesystem;

namespace {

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

// Opens the file and brings its tables up to date. `locked` tells whether a failure came
// from a lock that another connection held past the busy time-out.
Result<Connection> open_and_migrate(const fs::path& db_path, bool& locked) {
    locked = false;
    auto conn = Connection::open(db_path);
    if (!conn) return std::unexpected(conn.error());
    std::error_code ec;
    // Replaces whatever mode the file had with 0600. A failure is only logged, so the database
    // still opens where the mode cannot be changed.
    fs::permissions(db_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) log().warn("Could not restrict the database file's mode: {}: {}", ec.message(), db_path.string());
    auto r = conn->use_write_ahead_log(db_path);
    if (r) r = apply_schema(*conn);
    if (r) r = run_migrations(*conn);
    if (!r) {
        // The low byte of an extended result code is the primary code: SQLITE_BUSY_SNAPSHOT is
        // 517, and 517 & 0xff is 5, SQLITE_BUSY. It has to be read here, while conn still owns the
        // handle.
        int code = sqlite3_errcode(conn->handle()) & 0xff;
        locked = code == SQLITE_BUSY || code == SQLITE_LOCKED;
        return std::unexpected(r.error());
    }
    return conn;
}

}  // namespace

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
    // Guards log_fd alone. Two callers could otherwise both close the old descriptor, or one could
    // sync a number that the other has just closed.
    std::lock_guard lk(shared->log_mutex);
    // The log is made by the first commit; another start of the engine may have made it anew.
    struct stat named {}, held {};
    if (::stat(log_path.c_str(), &named) != 0) return fail(log_path + ": " + std::strerror(errno));
    // An inode number is unique only within its device, so both must match for the held descriptor
    // to be the file now at log_path. Otherwise a sync would flush a file that is no longer the
    // log.
    if (shared->log_fd >= 0 && (::fstat(shared->log_fd, &held) != 0 || held.st_ino != named.st_ino ||
                                held.st_dev != named.st_dev)) {
        ::close(shared->log_fd);
        shared->log_fd = -1;
    }
    if (shared->log_fd < 0) {
        shared->log_fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (shared->log_fd < 0) return fail(log_path + ": " + std::strerror(errno));
    }
    // fdatasync flushes the file's data whichever descriptor wrote it, so a read-only one of our
    // own is enough.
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

Result<void> init(const fs::path& data_dir, const InitOptions& options) {
    if (auto r = ensure_data_dir(data_dir); !r) return r;
    if (reset_pending(data_dir))
        if (auto r = perform_reset(data_dir); !r) return r;

    const fs::path db_path = data_dir / DATABASE_FILE;
    log().info("Database path: {}", db_path.string());
    {
        auto& c = cells();
        std::lock_guard lk(c.mu);
        // The path is set before the file is opened and stays set if opening fails, so a later
        // init in the same process ends here as well.
        if (c.path) return fail("Database path already set");
        c.path = db_path;
    }

    // The steady clock keeps the deadline right when the wall clock is changed. With a retry time
    // of zero the deadline has passed by the end of the first try.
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
        // Only a lock is worth waiting for; other errors return at once. The deadline is checked
        // after a try, so there is at least one, and the last may run past it.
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

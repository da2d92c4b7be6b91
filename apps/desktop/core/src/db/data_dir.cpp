/*
 * Prepares the private data directory and carries out a full reset requested by a marker file in
 * it. A caller asks reset_pending and then runs perform_reset, which has to happen before the
 * database is opened, since it deletes the database files.
 */
#include "db/data_dir.hpp"

#include <fmt/format.h>
#include <system_error>

#include "db/database.hpp"
#include "support/log.hpp"
#include "db/database_log.hpp"
#include "support/log_targets.hpp"
#include "support/owned_files.hpp"

namespace pw::db {
namespace fs = std::filesystem;

namespace {

std::string fs_message(const std::error_code& ec, const fs::path& p) {
    return fmt::format("{}: {}", ec.message(), p.string());
}

// Any kind of entry counts; a failed check counts as absent.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    // Links are not followed, so a dangling link still counts as present and gets removed.
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

Result<void> remove_file(const fs::path& p) {
    std::error_code ec;
    // Removing a path that doesn't exist sets no error, so it counts as success.
    fs::remove(p, ec);
    if (ec) return fail(fs_message(ec, p));
    return {};
}

}  // namespace

Result<void> ensure_data_dir(const fs::path& dir) {
    // Captured requests hold other people's headers and bodies: private to the user.
    if (auto r = create_private_dir(dir); !r) return r;
    std::error_code ec;
    // Catches a plain file that sits where the directory should be.
    if (!fs::is_directory(dir, ec)) return fail(fs_message(std::make_error_code(std::errc::not_a_directory), dir));
    return {};
}

bool reset_pending(const fs::path& dir) { return entry_exists(dir / RESET_MARKER); }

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
        // Appends to the file name itself, as in x.db to x.db-wal; the / operator would make a
        // child path.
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
    // The marker goes last: a reset that fails earlier stays pending and can be run again,
    // skipping what is already gone.
    if (auto r = remove_file(dir / RESET_MARKER); !r) return r;
    log().info("Reset complete");
    return {};
}

}  // namespace pw::db

/*
 * Changes tables of older layouts in place, judging what is needed from the tables themselves and
 * not from a stored version number. The tunnels come first, then the webhooks, and the first error
 * stops the run. Each check no longer matches once its step has succeeded, so an interrupted run
 * can be repeated at the next start.
 */
#include "db/migrations.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/log.hpp"
#include "db/database_log.hpp"
#include "support/log_targets.hpp"

namespace pw::db {

namespace {

// SQLite cannot drop a constraint with ALTER TABLE, so the rows move to a new table that takes
// over the name. SELECT * copies by position: the columns here must stay in the order of the old
// table.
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

// Unlike the tunnels, the old rows are not copied: webhooks of the earliest layout are lost.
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

// created_at needs its default, since SQLite refuses to add a NOT NULL column without one.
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
    // The inner block ends the statement before the rebuild: a read still open on the schema could
    // make DROP TABLE fail as locked.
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
    // sqlite_master keeps the text of the CREATE statement, so the old constraint shows up in it.
    // The rebuilt table has no such text, and the next run returns here.
    if (sql.find("REFERENCES domains") == std::string::npos) return {};
    log().info("Migrating tunnels table to remove foreign key constraint");
    // A stop between DROP and RENAME would leave no tunnels table, so the script has to run as one
    // transaction.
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
            // Column 0 of table_info is the position, column 1 the name.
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
        // The recreated table already has all the columns listed above, and `columns` still
        // describes the dropped one.
        return {};
    }
    // Each column is added by a statement of its own. If the third fails, the first two stay, and
    // the next run finds them and goes on with the third.
    for (const auto& col : WEBHOOK_COLUMNS) {
        if (has(col.name)) continue;
        if (auto r = conn.execute_batch(col.statement); !r) return r;
        log().info("Added {} column to webhooks table", col.name);
    }
    return {};
}

}  // namespace

Result<void> run_migrations(Connection& conn) {
    if (auto r = migrate_tunnels_table(conn); !r) return r;
    if (auto r = run_table_migrations(conn); !r) return r;
    log().info("Database migrations complete");
    return {};
}

}  // namespace pw::db

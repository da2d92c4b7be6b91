// Test kind: integration
// The database cells are set once per process, so every start here runs db::init in a
// forked child (or as the one init of this test's own process under ctest).
#include "db/database.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/repositories.hpp"
#include "support/time.hpp"
#include "testing/db_fixtures.hpp"

using namespace pw;
namespace fs = std::filesystem;
using pw::testing::join;
using pw::testing::LogCapture;
using pw::testing::RawDb;
using pw::testing::run_in_child;
using pw::testing::TempDir;
using Lines = std::vector<std::string>;

namespace {

// Outcome of one child start, decoded from the single string that run_in_child hands back. If that
// string lacks the two separators, the whole of it lands in `result` and the other fields stay
// empty.
struct Start {
    std::string result;  // "ok" or the error message
    // Captured up to the end of db::init; lines logged by `after` are not in here.
    Lines logs;
    // Empty when no `after` was given or when init failed, so comparing it with a non-empty text
    // also proves that the start succeeded.
    std::string extra;  // what `after` returned
};

// Splits the child's answer into its three fields. A newline would not do, because the log lines
// are themselves joined by newlines: "ok", SEP, "line1\nline2", SEP, "inserted".
constexpr char SEP = '\x1e';

// One application start in a child: db::init(dir), then `after` on the published connection.
Start start(const fs::path& dir, const std::function<std::string()>& after = {}) {
    std::string out = run_in_child([&] {
        // Must exist before db::init runs, or the lines init logs would be missed.
        LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
        auto r = db::init(dir);
        std::string s = r ? "ok" : r.error().message;
        s += SEP;
        // Taken before `after` runs, which keeps the log expectations independent of what a test
        // does with the connection.
        s += join(logs.messages());
        s += SEP;
        // `after` uses the published connection, so it is skipped when init failed. The second
        // separator is already written by then, so the parent still finds three fields, the last
        // one empty.
        if (r && after) s += after();
        return s;
    });
    Start st;
    auto a = out.find(SEP);
    auto b = a == std::string::npos ? std::string::npos : out.find(SEP, a + 1);
    // Without both separators the child did not deliver a full answer. Its raw output becomes the
    // result, so a comparison with "ok" fails and prints what did arrive.
    if (b == std::string::npos) {
        st.result = out;
        return st;
    }
    st.result = out.substr(0, a);
    std::string logs = out.substr(a + 1, b - a - 1);
    // Splits at newlines, and empty text gives no lines rather than one empty line. For "A\nB":
    // p=0 finds the newline at 1 and pushes "A", then p=2 finds none, pushes "B" and leaves the
    // loop.
    for (std::size_t p = 0; !logs.empty();) {
        auto nl = logs.find('\n', p);
        st.logs.push_back(logs.substr(p, nl == std::string::npos ? std::string::npos : nl - p));
        if (nl == std::string::npos) break;
        p = nl + 1;
    }
    st.extra = out.substr(b + 1);
    return st;
}

// Creates missing parent directories, which some tests use to put a non-empty directory where a
// file is expected: writing "pondwisp.db/inner" makes pondwisp.db a directory. An existing file is
// truncated, and the temporary stream is closed before the function returns, so a child started
// next sees the text.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Returns the permission bits without the file type. A path that cannot be examined gives 0, so a
// missing file fails a comparison with 0600 or 0700 instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// What follows the path line on the first start. Even a new, empty database logs the tunnels
// rebuild, so these lines are expected for fresh files, for files after a reset and for old
// layouts alike.
const Lines FIRST_START_TAIL = {"Migrating tunnels table to remove foreign key constraint",
                                "Tunnels table migrated successfully", "Database migrations complete",
                                "Database initialized successfully"};

// Takes the path of the database file, not of the data directory, since that is what the first
// line prints.
Lines first_start_logs(const fs::path& db) {
    Lines l = {"Database path: " + db.string()};
    l.insert(l.end(), FIRST_START_TAIL.begin(), FIRST_START_TAIL.end());
    return l;
}

// The id is derived from the name: "a.localhost" is stored under "id-a.localhost", and tests that
// refer to the row rely on that. The outcome comes back as text so that it can serve directly as
// the result of `after`.
std::string insert_domain(const std::string& name) {
    auto r = db::DomainRepository::insert(pw::testing::DomainBuilder("id-" + name, name).at(now_rfc3339()));
    return r ? "inserted" : r.error().message;
}

// One line per column, fields separated by bars: "1|name|TEXT|1|NULL|0" is the second column, NOT
// NULL, without a default and not part of the primary key. The table name is pasted into the SQL,
// so pass plain fixed names. "notnull" is quoted because SQLite also knows it as a keyword.
Lines table_info(RawDb& raw, const std::string& table) {
    return raw.lines("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
}

}  // namespace

// ---- A fresh open ----

TEST(DbDatabase, FreshOpenCreatesTheSchemaExactly) {
    TempDir tmp;
    // Two directory levels that do not exist yet, so opening has to create the whole path.
    const fs::path dir = tmp / "nested" / "com.pondwisp.desktop";
    LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
    // Opened in this process rather than in a child, because the checks below call with_connection
    // and the repositories directly.
    auto r = pw::testing::open_test_database(dir);
    ASSERT_TRUE(r) << r.error().message;
    const fs::path file = dir / "pondwisp.db";
    EXPECT_EQ(logs.messages(), first_start_logs(file));
    EXPECT_EQ(db::database_path(), file);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    // The published connection enforces foreign keys.
    auto fk = db::with_connection([](db::Connection& c) -> Result<std::int32_t> {
        // foreign_keys is a setting of each connection and is not stored in the file. It has to be
        // asked through the published connection; the RawDb below could only report its own.
        auto st = c.prepare("PRAGMA foreign_keys");
        if (!st) return std::unexpected(st.error());
        if (auto row = st->step(); !row || !*row) return fail("no row");
        return st->int32(0);
    });
    ASSERT_TRUE(fk);
    EXPECT_EQ(*fk, 1);

    RawDb raw(file);
    // SQLite itself makes the sqlite_autoindex entries for PRIMARY KEY and UNIQUE constraints. A
    // table with a text key and one unique column, such as domains, therefore has _1 and _2, while
    // settings with its key alone has _1.
    EXPECT_EQ(raw.lines("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name"),
              (Lines{"index|idx_domains_name|domains",
                     "index|idx_favorite_ports_port|favorite_ports",
                     "index|idx_traffic_domain|traffic",
                     "index|idx_traffic_timestamp|traffic",
                     "index|idx_webhook_requests_timestamp|webhook_requests",
                     "index|idx_webhook_requests_webhook_id|webhook_requests",
                     "index|sqlite_autoindex_certificates_1|certificates",
                     "index|sqlite_autoindex_certificates_2|certificates",
                     "index|sqlite_autoindex_domains_1|domains",
                     "index|sqlite_autoindex_domains_2|domains",
                     "index|sqlite_autoindex_favorite_ports_1|favorite_ports",
                     "index|sqlite_autoindex_favorite_ports_2|favorite_ports",
                     "index|sqlite_autoindex_settings_1|settings",
                     "index|sqlite_autoindex_traffic_1|traffic",
                     "index|sqlite_autoindex_tunnels_1|tunnels",
                     "index|sqlite_autoindex_webhook_requests_1|webhook_requests",
                     "index|sqlite_autoindex_webhooks_1|webhooks",
                     "table|certificates|certificates",
                     "table|domains|domains",
                     "table|favorite_ports|favorite_ports",
                     "table|settings|settings",
                     "table|traffic|traffic",
                     "table|tunnels|tunnels",
                     "table|webhook_requests|webhook_requests",
                     "table|webhooks|webhooks"}));

    // cid|name|type|notnull|default|pk
    const std::pair<const char*, Lines> tables[] = {
        {"domains",
         {"0|id|TEXT|0|NULL|1", "1|name|TEXT|1|NULL|0", "2|target_host|TEXT|1|'127.0.0.1'|0",
          "3|target_port|INTEGER|1|NULL|0", "4|target_https|INTEGER|0|0|0", "5|enabled|INTEGER|0|1|0",
          "6|created_at|TEXT|1|NULL|0", "7|updated_at|TEXT|1|NULL|0"}},
        {"tunnels",
         {"0|id|TEXT|0|NULL|1", "1|domain_id|TEXT|0|NULL|0", "2|subdomain|TEXT|1|NULL|0",
          "3|server_url|TEXT|1|NULL|0", "4|auth_token|TEXT|0|NULL|0", "5|enabled|INTEGER|0|1|0",
          "6|created_at|TEXT|1|NULL|0"}},
        {"certificates",
         {"0|id|TEXT|0|NULL|1", "1|domain_name|TEXT|1|NULL|0", "2|cert_pem|TEXT|1|NULL|0", "3|key_pem|TEXT|1|NULL|0",
          "4|expires_at|TEXT|1|NULL|0", "5|trusted|INTEGER|0|0|0", "6|created_at|TEXT|1|NULL|0"}},
        {"traffic",
         {"0|id|TEXT|0|NULL|1", "1|domain_id|TEXT|0|NULL|0", "2|timestamp|TEXT|1|NULL|0", "3|method|TEXT|1|NULL|0",
          "4|url|TEXT|1|NULL|0", "5|request_headers|TEXT|1|NULL|0", "6|request_body|BLOB|0|NULL|0",
          "7|response_status|INTEGER|0|NULL|0", "8|response_headers|TEXT|0|NULL|0", "9|response_body|BLOB|0|NULL|0",
          "10|duration_ms|INTEGER|0|NULL|0", "11|is_webhook|INTEGER|0|0|0"}},
        {"webhooks",
         {"0|id|TEXT|0|NULL|1", "1|tunnel_id|TEXT|0|NULL|0", "2|name|TEXT|0|NULL|0", "3|public_url|TEXT|0|NULL|0",
          "4|auto_response_status|INTEGER|0|200|0", "5|auto_response_headers|TEXT|0|NULL|0",
          "6|auto_response_body|TEXT|0|NULL|0", "7|created_at|TEXT|1|NULL|0"}},
        {"webhook_requests",
         {"0|id|TEXT|0|NULL|1", "1|webhook_id|TEXT|1|NULL|0", "2|timestamp|TEXT|1|NULL|0", "3|method|TEXT|1|NULL|0",
          "4|path|TEXT|1|NULL|0", "5|query_string|TEXT|0|NULL|0", "6|headers|TEXT|1|NULL|0", "7|body|BLOB|0|NULL|0",
          "8|source_ip|TEXT|0|NULL|0", "9|response_status|INTEGER|0|NULL|0"}},
        {"settings", {"0|key|TEXT|0|NULL|1", "1|value|TEXT|1|NULL|0"}},
        {"favorite_ports",
         {"0|id|TEXT|0|NULL|1", "1|port|INTEGER|1|NULL|0", "2|name|TEXT|0|NULL|0", "3|created_at|TEXT|1|NULL|0"}},
    };
    // The lines are compared in column order, so a column that moved fails just as a missing one
    // does.
    for (const auto& [table, columns] : tables) EXPECT_EQ(table_info(raw, table), columns) << table;

    // Only the two references of the data model remain; tunnels has none.
    EXPECT_EQ(raw.lines("SELECT m.name, f.\"table\", f.\"from\", f.\"to\", f.on_delete FROM sqlite_master m, "
                        "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name"),
              (Lines{"traffic|domains|domain_id|id|SET NULL", "webhook_requests|webhooks|webhook_id|id|CASCADE"}));
    // Unique columns and the explicit indexes with their column and direction.
    EXPECT_EQ(raw.lines("SELECT m.name, i.name FROM sqlite_master m, pragma_index_list(m.name) l, "
                        "pragma_index_info(l.name) i WHERE m.type = 'table' AND l.origin = 'u' ORDER BY m.name"),
              (Lines{"certificates|domain_name", "domains|name", "favorite_ports|port"}));
    // index_xinfo also lists the rowid that SQLite appends to an index; key = 1 leaves it out. The
    // last field is the direction: the two timestamp indexes are descending (1), the others
    // ascending (0).
    EXPECT_EQ(raw.lines("SELECT m.name, x.name, x.\"desc\" FROM sqlite_master m, pragma_index_xinfo(m.name) x "
                        "WHERE m.type = 'index' AND m.name LIKE 'idx_%' AND x.key = 1 ORDER BY m.name"),
              (Lines{"idx_domains_name|name|0", "idx_favorite_ports_port|port|0", "idx_traffic_domain|domain_id|0",
                     "idx_traffic_timestamp|timestamp|1", "idx_webhook_requests_timestamp|timestamp|1",
                     "idx_webhook_requests_webhook_id|webhook_id|0"}));

    // A tunnel may name no domain, and deleting a domain leaves its tunnels.
    ASSERT_TRUE(db::TunnelRepository::create(TunnelRecord{"t1", "no-such-domain", "s", "wss://x", {}, true, "t"}));
    // Gives the next tunnel a domain that really exists, so both kinds of link are covered: t1
    // names a domain that never existed, t2 one that is then deleted.
    ASSERT_EQ(insert_domain("a.localhost"), "inserted");
    ASSERT_TRUE(db::TunnelRepository::create(TunnelRecord{"t2", "id-a.localhost", "s", "wss://x", {}, true, "t"}));
    ASSERT_TRUE(db::DomainRepository::remove("id-a.localhost"));
    EXPECT_EQ(db::TunnelRepository::get_all()->size(), 2u);
}

// Commits go to a write-ahead log synced at every commit (a committed row survives a lost
// power supply, not only a killed process); the log and its index are private as the file is,
// also for a file that had been left readable by others.
TEST(DbDatabase, CommitsGoToAFullySyncedPrivateWriteAheadLog) {
    TempDir tmp;
    {
        RawDb seed(tmp / "pondwisp.db");  // an earlier version's file, in the rollback mode
        // SQLite writes a new file lazily, so creating a table makes sure there is a real file
        // whose mode can be changed and whose journal mode has to be converted.
        seed.exec("CREATE TABLE earlier (x)");
    }
    fs::permissions(tmp / "pondwisp.db", fs::perms(0644), fs::perm_options::replace);
    auto st = start(tmp.path(), [] {
        auto pragma = [](const char* sql) {
            return db::with_connection([&](db::Connection& c) -> Result<std::string> {
                auto s = c.prepare(sql);
                if (!s) return std::unexpected(s.error());
                if (auto row = s->step(); !row || !*row) return fail("no row");
                auto t = s->text(0);
                if (t) return *t;
                auto n = s->int32(0);
                if (!n) return std::unexpected(n.error());
                return std::to_string(*n);
            }).value_or("failed");
        };
        return pragma("PRAGMA journal_mode") + " " + pragma("PRAGMA synchronous") + " " +
               insert_domain("logged.localhost");
    });
    ASSERT_EQ(st.result, "ok");
    EXPECT_EQ(st.extra, "wal 2 inserted");  // 2: FULL
    // mode_of gives 0 for a missing file, so this also requires that the log and its index are
    // still there after the child has ended. It runs before RawDb opens the database, because
    // another connection may create or remove these side files itself.
    for (const char* f : {"pondwisp.db", "pondwisp.db-wal", "pondwisp.db-shm"}) EXPECT_EQ(mode_of(tmp / f), 0600u) << f;
    // Another connection (the next start, the sqlite3 program) sees the mode and the row.
    RawDb raw(tmp / "pondwisp.db");
    // The write-ahead mode is recorded in the file, so any connection sees it. The synchronous
    // level belongs to a connection and could be checked only inside the child.
    EXPECT_EQ(raw.lines("PRAGMA journal_mode"), Lines{"wal"});
    EXPECT_EQ(raw.lines("SELECT name FROM domains"), Lines{"logged.localhost"});
}

TEST(DbDatabase, LaterStartsChangeNothingAndLogThreeLines) {
    TempDir tmp;
    auto first = start(tmp.path(), [] { return insert_domain("kept.localhost"); });
    ASSERT_EQ(first.result, "ok");
    EXPECT_EQ(first.logs, first_start_logs(tmp / "pondwisp.db"));
    RawDb raw(tmp / "pondwisp.db");
    // The sql column holds the CREATE statements, so a changed definition is noticed even where
    // the names stay the same.
    Lines schema = raw.lines("SELECT type, name, sql FROM sqlite_master ORDER BY name");

    // A file left readable by others (as by an earlier version) is made private again.
    fs::permissions(tmp / "pondwisp.db", fs::perms(0644), fs::perm_options::replace);
    // The mode is loosened once, before the loop: the first pass shows that a start repairs it,
    // the second that a start on an already repaired file leaves mode, rows and schema as they
    // are.
    for (int i = 0; i < 2; ++i) {
        auto again = start(tmp.path(), [] {
            auto all = db::DomainRepository::get_all();
            return all && all->size() == 1 ? all->front().name : std::string("wrong");
        });
        ASSERT_EQ(again.result, "ok");
        // The two tunnels lines are absent because the first start already removed the reference.
        EXPECT_EQ(again.logs, (Lines{"Database path: " + (tmp / "pondwisp.db").string(), "Database migrations complete",
                                     "Database initialized successfully"}));
        EXPECT_EQ(again.extra, "kept.localhost");
        EXPECT_EQ(mode_of(tmp / "pondwisp.db"), 0600u);
        EXPECT_EQ(raw.lines("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
    }
}

TEST(DbDatabase, SecondInitFailsAndKeepsTheFirstConnection) {
    TempDir a, b;
    ASSERT_TRUE(pw::testing::open_test_database(a.path()));
    // Uses another directory, so that a second init that took effect would show in database_path
    // and in where the next insert lands.
    auto second = db::init(b.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Database path already set");
    EXPECT_EQ(db::database_path(), a / "pondwisp.db");
    EXPECT_EQ(insert_domain("still.localhost"), "inserted");
    // Reads the file in the first directory through a separate connection, which proves that the
    // insert after the failed init went there.
    RawDb raw(a / "pondwisp.db");
    EXPECT_EQ(raw.lines("SELECT name FROM domains"), Lines{"still.localhost"});
}

TEST(DbDatabase, FailedStartsLeaveTheConnectionEmpty) {
    const struct {
        const char* name;
        std::function<fs::path(const fs::path&)> setup;  // returns the data dir
        // Compared with starts_with, so the message may go on after this text, for instance with a
        // path.
        std::string expected_prefix;
    } cases[] = {
        {"data dir below a file",
         [](const fs::path& t) {
             // A regular file stands where a parent directory is needed, so the data directory
             // cannot be created.
             write_file(t / "file", "x");
             return t / "file" / "app";
         },
         "Not a directory"},
        {"database file not a database",
         [](const fs::path& t) {
             // The content matters: SQLite accepts an empty file as a new database, whereas 4096
             // bytes of 'x' have no valid header and are rejected when first read.
             write_file(t / "pondwisp.db", std::string(4096, 'x'));
             return t;
         },
         "file is not a database"},
        {"database path is a directory",
         [](const fs::path& t) {
             fs::create_directories(t / "pondwisp.db");
             return t;
         },
         "unable to open database file"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        fs::path dir = c.setup(tmp.path());
        auto st = start(dir);
        EXPECT_TRUE(st.result.starts_with(c.expected_prefix)) << c.name << ": " << st.result;
        // The repositories then report the missing connection.
        std::string after = run_in_child([&] {
            (void)db::init(dir);
            // start() skips `after` when init fails, so a second child repeats the failing init
            // and then calls a repository itself.
            auto r = db::DomainRepository::get_all();
            return r ? std::string("ok") : r.error().message;
        });
        EXPECT_EQ(after, "Database not initialized") << c.name;
    }
    auto r = run_in_child([] {
        // Passes the failed directory lookup in as a value, so no environment has to be changed.
        // The error must come back with its own text behind the added prefix.
        auto e = db::init_from_app_dir(std::unexpected(Error{"HOME is not set"}));
        return e ? std::string("ok") : e.error().message;
    });
    EXPECT_EQ(r, "Failed to get app data dir: HOME is not set");
}

// ---- Reset ----

TEST(DbDatabase, ResetDeletesDatabaseSideFilesAndCertificates) {
    TempDir tmp;
    const fs::path file = tmp / "pondwisp.db";
    // `extra` is filled only after a successful init, so this one comparison covers both the start
    // and the insert.
    ASSERT_EQ(start(tmp.path(), [] { return insert_domain("old.localhost"); }).extra, "inserted");
    write_file(tmp / "certs" / "ca.pem", "pem");
    write_file(tmp / "certs" / "domains" / "a.localhost.pem", "pem");
    // Overwrites whatever side files the first start left, so the text "stale" later tells an old
    // file from one the new database made.
    for (const char* side : {"pondwisp.db-journal", "pondwisp.db-wal", "pondwisp.db-shm"}) write_file(tmp / side, "stale");
    // Written after the first start, since that start would otherwise have carried out the reset
    // before there was anything to delete.
    write_file(tmp / ".reset_pending", "reset");

    auto st = start(tmp.path(), [] { return std::to_string(db::DomainRepository::get_all()->size()); });
    ASSERT_EQ(st.result, "ok");
    // The database and the certificates each get a log line, in this order. The side files and the
    // marker are removed without one. The usual first start lines follow, because the reset leaves
    // no database behind.
    Lines expected = {"Reset marker found, performing full reset", "Deleted database: " + file.string(),
                      "Deleted certificates directory: " + (tmp / "certs").string(), "Reset complete"};
    Lines tail = first_start_logs(file);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(st.logs, expected);
    EXPECT_EQ(st.extra, "0");
    for (const char* gone : {".reset_pending", "certs", "pondwisp.db-journal"}) EXPECT_FALSE(fs::exists(tmp / gone)) << gone;
    // The new database's own log and index may stand there; the stale ones are gone.
    for (const char* side : {"pondwisp.db-wal", "pondwisp.db-shm"}) {
        std::ifstream in(tmp / side);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A side file that does not exist reads as empty text, which passes too: either it is gone
        // or it has new content.
        EXPECT_NE(text, "stale") << side;
    }
    EXPECT_TRUE(fs::exists(file));
}

// With nothing but the marker to remove, the reset logs no "Deleted" lines. The directory case
// shows that the marker counts by its existence, whatever its kind or content, and the journal
// case that a leftover side file is removed even when there is no database file.
TEST(DbDatabase, ResetWithOnlyTheMarker) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> setup;
    } cases[] = {
        {"marker file", [](const fs::path& t) { write_file(t / ".reset_pending", "reset"); }},
        {"marker of another kind", [](const fs::path& t) { fs::create_directories(t / ".reset_pending"); }},
        {"marker and a stale journal",
         [](const fs::path& t) {
             write_file(t / ".reset_pending", "reset");
             write_file(t / "pondwisp.db-journal", "stale");
         }},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        c.setup(tmp.path());
        auto st = start(tmp.path());
        ASSERT_EQ(st.result, "ok") << c.name;
        Lines expected = {"Reset marker found, performing full reset", "Reset complete"};
        Lines tail = first_start_logs(tmp / "pondwisp.db");
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(st.logs, expected) << c.name;
        EXPECT_FALSE(fs::exists(tmp / ".reset_pending")) << c.name;
        EXPECT_FALSE(fs::exists(tmp / "pondwisp.db-journal")) << c.name;
    }
}

// The reset stops at the first deletion that fails, and the start fails with it. The marker goes
// last, so an interrupted reset is taken up again by the next start.
TEST(DbDatabase, FailedResetDeletionKeepsTheMarkerForTheNextStart) {
    // The database file cannot be deleted (a non-empty directory stands in its place).
    {
        TempDir tmp;
        write_file(tmp / "pondwisp.db" / "inner", "x");
        write_file(tmp / "certs" / "ca.pem", "pem");
        write_file(tmp / ".reset_pending", "reset");
        auto st = start(tmp.path());
        EXPECT_NE(st.result, "ok");
        // The message has to name the path that could not be deleted.
        EXPECT_NE(st.result.find((tmp / "pondwisp.db").string()), std::string::npos) << st.result;
        // No "Database path" line follows: the reset runs before the database is opened, and its
        // failure ends the start.
        EXPECT_EQ(st.logs, Lines{"Reset marker found, performing full reset"});
        EXPECT_TRUE(fs::exists(tmp / ".reset_pending"));
        // The certificates come after the database in the deletion order, so they must still be
        // untouched here.
        EXPECT_TRUE(fs::exists(tmp / "certs" / "ca.pem"));

        // Once the obstacle is gone the reset is carried out.
        fs::remove_all(tmp / "pondwisp.db");
        auto next = start(tmp.path());
        ASSERT_EQ(next.result, "ok");
        // The test removed the obstacle itself, so there is no database left to delete and no
        // "Deleted database" line. The certificates line moves up to index 1, right after the
        // marker line.
        EXPECT_EQ(next.logs.at(1), "Deleted certificates directory: " + (tmp / "certs").string());
        EXPECT_FALSE(fs::exists(tmp / ".reset_pending"));
    }
    // The marker itself cannot be deleted: earlier deletions stay done.
    {
        TempDir tmp;
        ASSERT_EQ(start(tmp.path(), [] { return insert_domain("old.localhost"); }).extra, "inserted");
        write_file(tmp / "certs" / "ca.pem", "pem");
        // Creates the marker as a directory with a file in it, which a plain, non-recursive
        // removal cannot delete.
        write_file(tmp / ".reset_pending" / "inner", "x");
        auto st = start(tmp.path());
        EXPECT_NE(st.result, "ok");
        // Neither "Reset complete" nor the path line appears, because the start ends at the
        // marker.
        EXPECT_EQ(st.logs, (Lines{"Reset marker found, performing full reset",
                                  "Deleted database: " + (tmp / "pondwisp.db").string(),
                                  "Deleted certificates directory: " + (tmp / "certs").string()}));
        // Shows two things: the old database was deleted, and the failed start did not go on to
        // create a new one.
        EXPECT_FALSE(fs::exists(tmp / "pondwisp.db"));
        EXPECT_FALSE(fs::exists(tmp / "certs"));
        EXPECT_TRUE(fs::exists(tmp / ".reset_pending"));
    }
}

TEST(DbDatabase, NoMarkerKeepsEverything) {
    TempDir tmp;
    ASSERT_EQ(start(tmp.path(), [] { return insert_domain("kept.localhost"); }).extra, "inserted");
    write_file(tmp / "certs" / "ca.pem", "pem");
    // The count of 1 shows that the row written by the first child survived an ordinary second
    // start.
    auto st = start(tmp.path(), [] { return std::to_string(db::DomainRepository::get_all()->size()); });
    ASSERT_EQ(st.result, "ok");
    EXPECT_EQ(st.extra, "1");
    EXPECT_TRUE(fs::exists(tmp / "certs" / "ca.pem"));
}

// ---- Migrations from older layouts ----

namespace {

// The tunnels table still has its cascading reference to domains; the domains table is already in
// today's layout. The tunnel is stored with enabled = 0, against the column default of 1, so a
// copy that lost the value and took the default would be noticed.
constexpr const char* OLD_TUNNELS = R"sql(
CREATE TABLE domains (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE,
    target_host TEXT NOT NULL DEFAULT '127.0.0.1', target_port INTEGER NOT NULL,
    target_https INTEGER DEFAULT 0, enabled INTEGER DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE tunnels (id TEXT PRIMARY KEY, domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
    subdomain TEXT NOT NULL, server_url TEXT NOT NULL, auth_token TEXT, enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL);
INSERT INTO domains VALUES ('d1', 'a.localhost', 'localhost', 3000, 0, 1, 't', 't');
INSERT INTO tunnels VALUES ('t1', 'd1', 'a-abc123', 'wss://s', NULL, 0, '2024-01-01T00:00:00+00:00');
)sql";

// The reference cascades, so deleting a webhook row also deletes its captured requests. The
// recreation test depends on that.
constexpr const char* REQUESTS_TABLE = R"sql(
CREATE TABLE webhook_requests (id TEXT PRIMARY KEY, webhook_id TEXT NOT NULL, timestamp TEXT NOT NULL,
    method TEXT NOT NULL, path TEXT NOT NULL, query_string TEXT, headers TEXT NOT NULL, body BLOB,
    source_ip TEXT, response_status INTEGER,
    FOREIGN KEY (webhook_id) REFERENCES webhooks(id) ON DELETE CASCADE);
)sql";

// The `path` column is what marks this layout as the earliest one; the index on it lets tests see
// whether the table was really dropped.
constexpr const char* PATH_WEBHOOKS = R"sql(
CREATE TABLE webhooks (id TEXT PRIMARY KEY, path TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX idx_webhooks_path ON webhooks(path);
INSERT INTO webhooks VALUES ('wh-old001', '/old', '2024-01-01T00:00:00+00:00');
)sql";

// Flattens a webhook into one line for comparison. A missing value is written as "null", so it
// differs from an empty string, and "none" (no such row) differs from "error: ..." (the query
// failed).
std::string read_webhook(const std::string& id) {
    auto w = db::WebhookRepository::get(id);
    if (!w) return "error: " + w.error().message;
    if (!*w) return "none";
    const auto& r = **w;
    auto o = [](const std::optional<std::string>& v) { return v ? *v : std::string("null"); };
    return r.id + "|" + o(r.tunnel_id) + "|" + o(r.name) + "|" + o(r.public_url) + "|" +
           std::to_string(r.auto_response_status) + "|" + o(r.auto_response_headers) + "|" +
           o(r.auto_response_body) + "|" + r.created_at;
}

// The order of the arguments is the expected order of the log lines.
Lines added(std::initializer_list<const char*> columns) {
    Lines l;
    for (auto c : columns) l.push_back(std::string("Added ") + c + " column to webhooks table");
    return l;
}

// The webhooks layout after a recreation. It differs from the freshly created table in one place:
// created_at has the default '' here and no default there, so the two expectations cannot be
// merged.
const Lines CURRENT_WEBHOOKS = {"0|id|TEXT|0|NULL|1",
                                "1|tunnel_id|TEXT|0|NULL|0",
                                "2|name|TEXT|0|NULL|0",
                                "3|public_url|TEXT|0|NULL|0",
                                "4|auto_response_status|INTEGER|0|200|0",
                                "5|auto_response_headers|TEXT|0|NULL|0",
                                "6|auto_response_body|TEXT|0|NULL|0",
                                "7|created_at|TEXT|1|''|0"};

}  // namespace

TEST(DbMigrations, TunnelsLoseTheirReferenceToDomainsAndKeepTheirRows) {
    TempDir tmp;
    { RawDb(tmp / "pondwisp.db").exec(OLD_TUNNELS); }
    auto st = start(tmp.path(), [] {
        auto t = db::TunnelRepository::get("t1");
        if (!t || !*t) return std::string("missing");
        // The domain goes; its tunnel stays.
        (void)db::DomainRepository::remove("d1");
        // Looked up again after the domain's removal. With the old cascade still in place the
        // tunnel would be gone by now.
        auto after = db::TunnelRepository::get("t1");
        return (*t)->subdomain + "|" + ((*t)->enabled ? "1" : "0") + "|" + (*t)->created_at + "|" +
               (after && *after ? "kept" : "gone");
    });
    ASSERT_EQ(st.result, "ok");
    // The log of this migration is the same as for an empty directory, so the row and reference
    // checks below are what prove that it worked on old data.
    EXPECT_EQ(st.logs, first_start_logs(tmp / "pondwisp.db"));
    EXPECT_EQ(st.extra, "a-abc123|0|2024-01-01T00:00:00+00:00|kept");
    RawDb raw(tmp / "pondwisp.db");
    EXPECT_TRUE(raw.lines("SELECT * FROM pragma_foreign_key_list('tunnels')").empty());
    // tunnels_new is the table the rebuild copies into; none may be left under that name.
    EXPECT_TRUE(raw.lines("SELECT name FROM sqlite_master WHERE name = 'tunnels_new'").empty());
}

TEST(DbMigrations, EarliestWebhooksLayoutIsRecreated) {
    TempDir tmp;
    {
        RawDb raw(tmp / "pondwisp.db");
        // The webhook comes first, so that the request row inserted below has a parent to refer
        // to.
        raw.exec(PATH_WEBHOOKS);
        raw.exec(REQUESTS_TABLE);
        raw.exec("INSERT INTO webhook_requests VALUES ('r1', 'wh-old001', 't', 'POST', '/', NULL, '{}', NULL, NULL, 200)");
    }
    auto st = start(tmp.path(), [] {
        return std::to_string(db::WebhookRepository::get_all()->size()) + "|" +
               std::to_string(*db::WebhookRequestRepository::count_by_webhook("wh-old001"));
    });
    ASSERT_EQ(st.result, "ok");
    // The tunnels rebuild comes before the webhooks one. No "Added ... column" lines follow,
    // because the recreated table already has every column.
    EXPECT_EQ(st.logs, (Lines{"Database path: " + (tmp / "pondwisp.db").string(),
                              "Migrating tunnels table to remove foreign key constraint",
                              "Tunnels table migrated successfully",
                              "Detected old webhooks schema with 'path' column, recreating table",
                              "Recreated webhooks table with new schema", "Database migrations complete",
                              "Database initialized successfully"}));
    // No rows are carried over; the cascade takes the captures with them.
    EXPECT_EQ(st.extra, "0|0");
    RawDb raw(tmp / "pondwisp.db");
    EXPECT_EQ(table_info(raw, "webhooks"), CURRENT_WEBHOOKS);
    // SQLite drops an index together with its table, so its absence confirms that the old table
    // was dropped and not altered.
    EXPECT_TRUE(raw.lines("SELECT name FROM sqlite_master WHERE name = 'idx_webhooks_path'").empty());
}

TEST(DbMigrations, MissingWebhookColumnsAreAddedInOrder) {
    const struct {
        const char* name;
        const char* layout;
        Lines logs;
        // The expected output of read_webhook. An old row takes the defaults of the added columns:
        // the status reads 200 and the optional texts read null. In the "id only" case the line
        // ends in a bar, because created_at is added with an empty string as its value.
        std::string row;
    } cases[] = {
        {"id and created_at",
         "CREATE TABLE webhooks (id TEXT PRIMARY KEY, created_at TEXT NOT NULL);"
         "INSERT INTO webhooks VALUES ('wh-old001', '2024-01-01T00:00:00+00:00');",
         added({"tunnel_id", "name", "public_url", "auto_response_status", "auto_response_headers",
                "auto_response_body"}),
         "wh-old001|null|null|null|200|null|null|2024-01-01T00:00:00+00:00"},
        {"id only",
         "CREATE TABLE webhooks (id TEXT PRIMARY KEY); INSERT INTO webhooks VALUES ('wh-old001');",
         added({"tunnel_id", "name", "public_url", "auto_response_status", "auto_response_headers",
                "auto_response_body", "created_at"}),
         "wh-old001|null|null|null|200|null|null|"},
        {"tunnel link and name already there",
         "CREATE TABLE webhooks (id TEXT PRIMARY KEY, tunnel_id TEXT, name TEXT, created_at TEXT NOT NULL);"
         "INSERT INTO webhooks VALUES ('wh-old001', 'tun', 'Named', '2024-01-01T00:00:00+00:00');",
         added({"public_url", "auto_response_status", "auto_response_headers", "auto_response_body"}),
         "wh-old001|tun|Named|null|200|null|null|2024-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        { RawDb(tmp / "pondwisp.db").exec(c.layout); }
        auto st = start(tmp.path(), [] { return read_webhook("wh-old001"); });
        ASSERT_EQ(st.result, "ok") << c.name;
        Lines expected = {"Database path: " + (tmp / "pondwisp.db").string(),
                          "Migrating tunnels table to remove foreign key constraint",
                          "Tunnels table migrated successfully"};
        // The column lines belong between the tunnels rebuild and the closing lines, which fixes
        // the order of the migrations as well as that of the columns.
        expected.insert(expected.end(), c.logs.begin(), c.logs.end());
        expected.push_back("Database migrations complete");
        expected.push_back("Database initialized successfully");
        EXPECT_EQ(st.logs, expected) << c.name;
        EXPECT_EQ(st.extra, c.row) << c.name;

        // The next start finds nothing to add.
        auto again = start(tmp.path());
        // The three lines are the path, "Database migrations complete" and "Database initialized
        // successfully".
        EXPECT_EQ(again.logs.size(), 3u) << c.name;
    }
}

TEST(DbMigrations, FailedRebuildRollsBackAndTheDatabaseStillOpens) {
    // A tunnels table with an extra column cannot be copied into the new layout.
    {
        TempDir tmp;
        {
            RawDb raw(tmp / "pondwisp.db");
            raw.exec(OLD_TUNNELS);
            // Raises the old table from seven columns to eight, which is where the numbers in the
            // expected error come from: 7 in tunnels_new, 8 values from the old row.
            raw.exec("ALTER TABLE tunnels ADD COLUMN note TEXT");
        }
        // The second pass must fail with the very same message. A tunnels_new left over from the
        // first attempt could change the outcome.
        for (int i = 0; i < 2; ++i) {
            auto st = start(tmp.path());
            EXPECT_EQ(st.result, "table tunnels_new has 7 columns but 8 values were supplied");
            RawDb raw(tmp / "pondwisp.db");
            EXPECT_TRUE(raw.lines("SELECT name FROM sqlite_master WHERE name = 'tunnels_new'").empty());
            // The start reports an error, yet the file stays readable with the old row and, as
            // checked next, the old reference.
            EXPECT_EQ(raw.lines("SELECT id, domain_id FROM tunnels"), Lines{"t1|d1"});
            EXPECT_EQ(raw.lines("SELECT \"table\" FROM pragma_foreign_key_list('tunnels')"), Lines{"domains"});
        }
    }
    // The old webhooks table cannot be dropped while another table restricts it.
    {
        TempDir tmp;
        {
            RawDb raw(tmp / "pondwisp.db");
            raw.exec(PATH_WEBHOOKS);
            // A reference without an ON DELETE action blocks the deletion of the row it points to.
            // Dropping a table deletes its rows first when foreign keys are enforced, so this
            // single pin is enough to stop the drop.
            raw.exec("CREATE TABLE pins (webhook_id TEXT REFERENCES webhooks(id)); INSERT INTO pins VALUES ('wh-old001');");
        }
        auto st = start(tmp.path());
        EXPECT_EQ(st.result, "FOREIGN KEY constraint failed");
        RawDb raw(tmp / "pondwisp.db");
        // The index and the row are both still there, so the failed recreation left nothing half
        // done.
        EXPECT_EQ(raw.lines("SELECT name FROM sqlite_master WHERE name = 'idx_webhooks_path'"),
                  Lines{"idx_webhooks_path"});
        EXPECT_EQ(raw.lines("SELECT id, path FROM webhooks"), Lines{"wh-old001|/old"});
        // The tunnels rebuild before it had committed on its own.
        EXPECT_TRUE(raw.lines("SELECT * FROM pragma_foreign_key_list('tunnels')").empty());

        // The pins table itself stays; without rows it no longer holds anything back, and the next
        // start can complete the recreation.
        raw.exec("DELETE FROM pins");
        auto next = start(tmp.path());
        EXPECT_EQ(next.result, "ok");
        EXPECT_EQ(table_info(raw, "webhooks"), CURRENT_WEBHOOKS);
    }
}

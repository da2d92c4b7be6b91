// Test kind: integration
// Captures stored in shared transactions, with a real database file: what each record of a
// batch gets when some of them, or the transaction, fail; the trim to the newest kept across
// webhooks; and a capture whose delivery was answered surviving its receiver being killed.
#include "webhook/webhook_capture_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

#include "db/database.hpp"
#include "support/log_targets.hpp"
#include "support/time.hpp"
#include "testing/helper_sockets.hpp"
#include "testing/io_pool.hpp"
#include "testing/log_capture.hpp"
#include "testing/db_fixtures.hpp"
#include "testing/webhook_client.hpp"
#include "webhook/webhook_service.hpp"

namespace asio = boost::asio;
using namespace pw;
using Repo = db::WebhookRequestRepository;

namespace {

// Serves as both switch and argument: the durability test sets it for a second copy of this
// binary, with the data directory as its value. An ordinary test run leaves it unset, so
// child_hook returns 0 at once.
constexpr const char* kChildEnv = "PW_WEBHOOK_RECEIVER_CHILD";

// In the child: a receiver on a database of its own ("<data dir>"), with one webhook; prints
// "ready <port> <id>" on standard error, then serves until it is killed.
[[maybe_unused]] const int child_hook = [] {
    // This initializer runs before main, so the child never reaches the tests: the lambda either
    // leaves through _exit or stays in the pause loop until it is killed.
    const char* dir = std::getenv(kChildEnv);
    if (!dir) return 0;
    // Each setup step has its own exit code, so a child that dies early shows which one failed: 90
    // the database, 91 starting the receiver, 92 creating the webhook.
    if (!db::init(dir)) ::_exit(90);
    pw::testing::IoPool pool(2);
    WebhookService service(WebhookServiceConfig{.port = 0});
    if (!service.start_handler(pool.executor(), WebhookShell{})) ::_exit(91);
    auto info = asio::co_spawn(pool.executor(), service.create_webhook("kill", std::nullopt), asio::use_future).get();
    if (!info) ::_exit(92);
    // Port 0 lets the system choose, so the parent can only learn the port from this line. It is
    // printed after the webhook exists, which means deliveries may start as soon as it is seen.
    std::fprintf(stderr, "ready %u %s\n", service.port(), info->id.c_str());
    std::fflush(stderr);
    for (;;) ::pause();
}();

WebhookRecord make_webhook(const std::string& id) {
    WebhookRecord w;
    w.id = id;
    w.created_at = now_rfc3339();
    return w;
}

// The default timestamp is evaluated afresh on each call, so captures made without one count as
// newer than the 2020 rows some tests put in first.
WebhookRequestRecord make_capture(const std::string& id, const std::string& webhook_id, std::string timestamp = now_rfc3339()) {
    WebhookRequestRecord r;
    r.id = id;
    r.webhook_id = webhook_id;
    r.timestamp = std::move(timestamp);
    r.method = "POST";
    r.headers = "{}";
    r.body = std::vector<std::uint8_t>{'b'};
    return r;
}

// Sorted by id, so comparisons do not depend on the order the repository returns. The limit of
// 1000 is well above the 100 kept, so a missing trim shows up as too many ids instead of being
// hidden by the query. A failed read fails the test and yields an empty list.
std::vector<std::string> ids_of(const std::string& webhook_id) {
    std::vector<std::string> out;
    const auto rows = Repo::get_by_webhook(webhook_id, 1000);
    EXPECT_TRUE(rows);
    if (rows)
        for (auto& r : *rows) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
}

// Only wh-aaaaaa and wh-bbbbbb exist. Tests use wh-gone00, which is never created, when they need
// a capture that breaks the foreign key.
class CaptureStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_file_ = pw::testing::fresh_webhook_database();
        for (auto id : {"wh-aaaaaa", "wh-bbbbbb"}) ASSERT_TRUE(db::WebhookRepository::create(make_webhook(id)));
    }
    pw::testing::LogCapture logs_{std::string(log_targets::kRepositories), spdlog::level::info};
    std::filesystem::path db_file_;
};

TEST_F(CaptureStoreTest, ABatchTrimsEachWebhookOnceAndFailsOnlyTheRecordsThatCannotBeStored) {
    // Fills wh-aaaaaa to exactly the limit, one second apart, so that old-000 is the oldest: i =
    // 75 gives 00:01:15.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(Repo::insert(make_capture(fmt::format("old-{:03}", i), "wh-aaaaaa",
                                              fmt::format("2020-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60))));
    // Stored ahead of the batch so that the record with the same id in it breaks the unique
    // constraint.
    ASSERT_TRUE(Repo::insert(make_capture("taken", "wh-bbbbbb")));
    const std::vector<WebhookRequestRecord> batch = {
        make_capture("a1", "wh-aaaaaa"), make_capture("b1", "wh-bbbbbb"), make_capture("x1", "wh-gone00"),
        make_capture("a2", "wh-aaaaaa"), make_capture("taken", "wh-bbbbbb"), make_capture("a3", "wh-aaaaaa")};
    auto out = Repo::insert_batch(batch, 100);
    ASSERT_EQ(out.size(), batch.size());
    // The trim count belongs to the webhook, not the record: wh-aaaaaa reaches 100 + 3 = 103 rows,
    // so each of its three records reports 3. wh-bbbbbb holds two rows and reports 0. Records that
    // were not stored report a successful trim of 0.
    const struct {
        bool inserted;
        std::uint32_t trimmed;
    } want[] = {{true, 3}, {true, 0}, {false, 0}, {true, 3}, {false, 0}, {true, 3}};
    for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(batch[i].id + " of " + batch[i].webhook_id);
        EXPECT_EQ(out[i].inserted.has_value(), want[i].inserted);
        ASSERT_TRUE(out[i].trimmed) << out[i].trimmed.error().message;
        EXPECT_EQ(*out[i].trimmed, want[i].trimmed);
    }
    // The messages name the constraint, which shows that each record got its own error and not
    // that of another record in the batch.
    EXPECT_NE(out[2].inserted.error().message.find("FOREIGN KEY"), std::string::npos) << out[2].inserted.error().message;
    EXPECT_NE(out[4].inserted.error().message.find("UNIQUE"), std::string::npos) << out[4].inserted.error().message;
    auto a = ids_of("wh-aaaaaa");
    EXPECT_EQ(a.size(), 100u);
    for (auto gone : {"old-000", "old-001", "old-002"}) EXPECT_EQ(std::count(a.begin(), a.end(), gone), 0) << gone;
    EXPECT_EQ(std::count(a.begin(), a.end(), "old-003"), 1);
    EXPECT_EQ(ids_of("wh-bbbbbb"), (std::vector<std::string>{"b1", "taken"}));
    // Exactly one line shows that the trim ran once for the webhook, not after each of its three
    // records.
    EXPECT_EQ(logs_.count("Cleaned up 3 old requests for webhook: wh-aaaaaa"), 1);
}

TEST_F(CaptureStoreTest, AFailedTransactionFailsEveryRecordAndStoresNone) {
    pw::testing::RawDb raw(db_file_);
    // RAISE(ROLLBACK) ends the whole transaction, whereas a constraint error fails one statement.
    // So a1, inserted before the bad record, is undone, and b1 after it must not be stored on its
    // own.
    raw.exec("CREATE TRIGGER stop BEFORE INSERT ON webhook_requests WHEN NEW.id = 'bad' "
             "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;");
    auto out = Repo::insert_batch({make_capture("a1", "wh-aaaaaa"), make_capture("bad", "wh-aaaaaa"),
                                   make_capture("b1", "wh-bbbbbb")},
                                  100);
    ASSERT_EQ(out.size(), 3u);
    for (auto& o : out) {
        ASSERT_FALSE(o.inserted);
        EXPECT_EQ(o.inserted.error().message, "rolled back");
        EXPECT_EQ(o.trimmed, 0u);  // nothing stored, so no trim ran and none is reported failed
    }
    EXPECT_TRUE(ids_of("wh-aaaaaa").empty());
    EXPECT_TRUE(ids_of("wh-bbbbbb").empty());
    // The connection is usable afterwards (no transaction left open).
    EXPECT_TRUE(Repo::insert_batch({make_capture("a2", "wh-aaaaaa")}, 100)[0].inserted);
}

// A batch whose sync is deferred is synced by the next sync_write_ahead_log, and leaves the
// connection syncing every other commit, whether it committed or rolled back.
TEST_F(CaptureStoreTest, ADeferredSyncStaysWithItsOwnBatch) {
    // In SQLite this setting belongs to a connection, so it is read through db::with_connection;
    // asking through raw would only show the setting of raw.
    auto synchronous = [] {
        return db::with_connection([](db::Connection& c) -> Result<std::int32_t> {
            auto st = c.prepare("PRAGMA synchronous");
            if (!st) return std::unexpected(st.error());
            if (auto row = st->step(); !row || !*row) return fail("no row");
            return st->int32(0);
        });
    };
    pw::testing::RawDb raw(db_file_);
    raw.exec("CREATE TRIGGER stop BEFORE INSERT ON webhook_requests WHEN NEW.id = 'bad' "
             "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;");
    // stored is the expected outcome of the first record. In the second case that is a2, which is
    // valid by itself and fails only because bad rolls back the transaction they share.
    const struct {
        const char* name;
        std::vector<WebhookRequestRecord> batch;
        bool stored;
    } cases[] = {
        {"committed", {make_capture("a1", "wh-aaaaaa"), make_capture("b1", "wh-bbbbbb")}, true},
        {"rolled back", {make_capture("a2", "wh-aaaaaa"), make_capture("bad", "wh-aaaaaa")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = Repo::insert_batch(c.batch, 100, /*defer_sync=*/true);
        ASSERT_EQ(out.size(), c.batch.size());
        EXPECT_EQ(out[0].inserted.has_value(), c.stored);
        // Read before the sync below, so it shows that insert_batch itself put the setting back,
        // after a rollback as well as after a commit.
        auto sync = synchronous();
        ASSERT_TRUE(sync) << sync.error().message;
        EXPECT_EQ(*sync, 2);  // FULL
        auto synced = db::sync_write_ahead_log();
        EXPECT_TRUE(synced) << synced.error().message;
    }
    EXPECT_EQ(raw.lines("SELECT id FROM webhook_requests ORDER BY id"), (std::vector<std::string>{"a1", "b1"}));
}

// Many captures stored at once from several threads each get their own outcome, on the
// executor they waited on.
TEST_F(CaptureStoreTest, ConcurrentStoresEachCompleteWithTheirOutcome) {
    pw::testing::IoPool pool(4);
    std::vector<std::future<bool>> done;
    {
        // The coroutines hold the store by reference, so it has to outlive them: every future is
        // waited for inside this block. The pool is declared outside and outlives the store.
        CaptureStore store(100);
        for (int i = 0; i < 300; ++i) {
            // Every seventh capture names the missing webhook: 43 of the 300 fail and 257 are
            // stored, well over the limit of 100.
            auto rec = make_capture("c" + std::to_string(i), i % 7 == 0 ? "wh-gone00" : "wh-bbbbbb");
            // The lambda itself is handed to co_spawn, not the awaitable it returns, so its
            // captured copy of rec lives until the coroutine ends.
            done.push_back(asio::co_spawn(
                pool.executor(),
                [&store, rec]() -> asio::awaitable<bool> {
                    auto o = co_await store.store(rec, asio::use_awaitable);
                    co_return o.inserted.has_value();
                },
                asio::use_future));
        }
        for (int i = 0; i < 300; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)].get(), i % 7 != 0) << i;
    }
    EXPECT_EQ(ids_of("wh-bbbbbb").size(), 100u);
}

// The answer goes out once the capture is committed: killing the receiver right after its
// answers loses none of them.
TEST(CaptureDurability, AnsweredCapturesSurviveTheReceiverBeingKilled) {
    pw::testing::TempDir dir;
    // Runs this same test binary again; the environment variable turns it into the receiver.
    auto child = pw::testing::Child::exec({std::filesystem::read_symlink("/proc/self/exe").string()},
                                      {{kChildEnv, dir.string()}});
    ASSERT_TRUE(child.wait_for("ready ")) << child.stderr_text();
    auto text = child.stderr_text();
    unsigned port = 0;
    char id[32] = {};
    // Starts at the marker, so anything printed before it is skipped. %31s leaves room for the
    // terminator in the 32-byte array.
    ASSERT_EQ(std::sscanf(text.c_str() + text.find("ready "), "ready %u %31s", &port, id), 2) << text;
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + id;
    for (int i = 0; i < 20; ++i) {
        auto r = pw::testing::curl({i % 2 ? "--http2-prior-knowledge" : "--http1.1", "--data-binary",
                                "delivery " + std::to_string(i), base + "/n/" + std::to_string(i)});
        ASSERT_EQ(r.status, 200u) << r.stderr_text;
    }
    // SIGKILL cannot be caught, so no shutdown code in the child can write anything late. Waiting
    // for the exit makes sure it has let go of the database before the file is opened here.
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait_exit().has_value());
    pw::testing::RawDb raw(dir / std::string(db::DATABASE_FILE));
    // substr counts from 1, so position 4 is what follows "/n/". The cast sorts by number: as
    // text, /n/10 would come before /n/2.
    auto rows = raw.lines("SELECT path, CAST(body AS TEXT) FROM webhook_requests ORDER BY CAST(substr(path, 4) AS INTEGER)");
    ASSERT_EQ(rows.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(rows[static_cast<std::size_t>(i)], "/n/" + std::to_string(i) + "|delivery " + std::to_string(i));
}

}  // namespace

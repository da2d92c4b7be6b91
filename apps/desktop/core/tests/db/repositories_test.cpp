// Test kind: integration
// Each TEST opens its own database: ctest runs every TEST in its own process, and the
// connection can be published once per process.
#include "db/repositories.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "db/database.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"
#include "testing/db_fixtures.hpp"

using namespace pw;
using namespace pw::db;
using pw::testing::LogCapture;
using pw::testing::RawDb;
using pw::testing::TempDir;

namespace {

// Distinct times within one second and around it, in "+00:00" form with 0/3/6/9 digits.
std::vector<std::string> times_in_one_second() {
    using namespace std::chrono;
    // This is 2026-05-28T20:26:40 UTC, a whole second, so offset 0 is formatted without a
    // fraction.
    auto base = sys_seconds(seconds(1'780'000'000));
    // The offsets must stay ascending, because the tests treat a higher index as newer. Text order
    // then matches time order although the lengths differ: '+' sorts before '.' and before the
    // digits, so ":40+00:00" < ":40.005+00:00" and ".123456+00:00" < ".123456789+00:00".
    std::vector<nanoseconds> offsets = {0ns, 5ms, 120ms, 123456us, 123456789ns, 999ms, 1s, 1s + 1ns};
    std::vector<std::string> out;
    // Adding nanoseconds gives a time point that may be finer than the system clock's tick, so it
    // is cast back explicitly.
    for (auto o : offsets) out.push_back(format_rfc3339(time_point_cast<system_clock::duration>(base + o)));
    return out;  // ascending by time
}

// Gives each test a database in its own directory. The repositories are static and reach it
// through the process-wide connection, so the fixture holds no handle to pass around.
class DbRepositories : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a missing
    // connection.
    void SetUp() override { ASSERT_TRUE(pw::testing::open_test_database(dir.path())) << "init failed"; }
    // Runs before the members are destroyed, so the connection is forgotten while dir still
    // exists.
    void TearDown() override { db::forget_for_tests(); }
    // Used to open the same database a second time through RawDb, past the repositories.
    std::filesystem::path file() const { return dir / "pondwisp.db"; }

    TempDir dir;
};

// The id is fresh on each call, so two domains can clash only by name. The status is active on
// purpose: reads give inactive, which shows that the status was not taken from the caller. The
// given time becomes both the creation and the update time.
Domain make_domain(std::string name, std::string created) {
    return pw::testing::DomainBuilder(new_uuid_v4(), std::move(name)).status(DomainStatus::active).at(created);
}

// The default time is evaluated anew on each call that leaves it out, not once for the program.
WebhookRecord make_webhook(std::string id, std::string created = now_rfc3339()) {
    return WebhookRecord{std::move(id), std::nullopt, std::nullopt, std::nullopt, 200, std::nullopt, std::nullopt,
                         std::move(created)};
}

// The webhook must already be in the database when the record is inserted, or the foreign key
// refuses it. The body is two bytes long, a size that the strict column test relies on.
WebhookRequestRecord make_request(std::string webhook_id, std::string ts) {
    return WebhookRequestRecord{new_uuid_v4(), std::move(webhook_id), std::move(ts), "POST", "/hook",
                                std::nullopt, R"({"content-type":"application/json"})", Bytes{'{', '}'},
                                "203.0.113.9", 200};
}

// Reduces a result of any value type to plain text, so calls with different return types fit into
// one list. Success becomes "ok", which can't be mistaken for the expected error.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message;
}

}  // namespace

// A plain TEST, not a fixture test, because the fixture would open a database first.
TEST(DbRepositoriesUninitialized, EveryFunctionFailsBeforeInit) {
    db::forget_for_tests();  // whatever an earlier test of this program opened
    // The calls are wrapped in lambdas so that they run one by one in the loop below. Dummy ids
    // and default-built records are enough, as the missing connection is expected to be reported
    // whatever the arguments are. A new repository function should get an entry here.
    std::vector<std::function<std::string()>> calls = {
        [] { return error_of(DomainRepository::insert(Domain{})); },
        [] { return error_of(DomainRepository::get_all()); },
        [] { return error_of(DomainRepository::get("x")); },
        [] { return error_of(DomainRepository::update(Domain{})); },
        [] { return error_of(DomainRepository::update_enabled("x", true)); },
        [] { return error_of(DomainRepository::remove("x")); },
        [] { return error_of(TunnelRepository::create(TunnelRecord{})); },
        [] { return error_of(TunnelRepository::get("x")); },
        [] { return error_of(TunnelRepository::get_by_domain("x")); },
        [] { return error_of(TunnelRepository::get_all()); },
        [] { return error_of(TunnelRepository::update_enabled("x", false)); },
        [] { return error_of(TunnelRepository::remove("x")); },
        [] { return error_of(WebhookRepository::create(WebhookRecord{})); },
        [] { return error_of(WebhookRepository::get("x")); },
        [] { return error_of(WebhookRepository::get_all()); },
        [] { return error_of(WebhookRepository::update(WebhookRecord{})); },
        [] { return error_of(WebhookRepository::remove("x")); },
        [] { return error_of(WebhookRequestRepository::insert(WebhookRequestRecord{})); },
        [] { return error_of(WebhookRequestRepository::get_by_webhook("x", 10)); },
        [] { return error_of(WebhookRequestRepository::get("x")); },
        [] { return error_of(WebhookRequestRepository::count_by_webhook("x")); },
        [] { return error_of(WebhookRequestRepository::delete_by_webhook("x")); },
        [] { return error_of(WebhookRequestRepository::cleanup_old_requests("x", 100)); },
        [] { return error_of(FavoritePortRepository::create(FavoritePort{})); },
        [] { return error_of(FavoritePortRepository::get_all()); },
        [] { return error_of(FavoritePortRepository::get_by_id("x")); },
        [] { return error_of(FavoritePortRepository::exists_by_port(80)); },
        [] { return error_of(FavoritePortRepository::update("x", std::nullopt)); },
        [] { return error_of(FavoritePortRepository::remove("x")); },
    };
    // The lambdas have no names, so the index identifies a failure. It counts from 0 in list
    // order: 0 is DomainRepository::insert, 6 is TunnelRepository::create and 12 is
    // WebhookRepository::create.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i](), "Database not initialized") << "call " << i;
    }
}

TEST_F(DbRepositories, DomainsRoundTripNewestFirstByTimestampText) {
    // Starts before the inserts, because the first captured line is checked at the end.
    LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
    auto times = times_in_one_second();
    std::vector<Domain> stored;
    // The index goes into the name because domain names are unique in the table. With ascending
    // times, stored[0] is the oldest and stored[7] the newest.
    for (std::size_t i = 0; i < times.size(); ++i) stored.push_back(make_domain("d" + std::to_string(i) + ".localhost", times[i]));
    stored[2].target_https = true;
    stored[3].enabled = false;
    // The largest 16-bit port, which would come back changed if it passed through a signed 16-bit
    // type.
    stored[4].target_port = 65535;
    // Inserted out of order.
    for (std::size_t i : {3, 0, 7, 5, 1, 6, 2, 4}) ASSERT_TRUE(DomainRepository::insert(stored[i]));

    auto all = DomainRepository::get_all();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Newest first mirrors the ascending input: with 8 rows, result 0 must equal stored[7] and
        // result 7 must equal stored[0].
        Domain expected = stored[stored.size() - 1 - i];
        expected.status = DomainStatus::inactive;  // never stored
        EXPECT_EQ((*all)[i], expected) << i;
    }
    // The result has two layers: the outer one tells whether the query worked, the inner optional
    // whether a row was found. Both must hold before the domain is read.
    auto one = DomainRepository::get(stored[2].id);
    ASSERT_TRUE(one && *one);
    EXPECT_TRUE((*one)->target_https);
    EXPECT_EQ((*one)->status, DomainStatus::inactive);
    // An unknown id is a successful call with an empty optional, not an error.
    auto none = DomainRepository::get("no-such-id");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto lines = logs.messages();
    // d3 comes first because index 3 was inserted first. The last line still belongs to get_all
    // although two get calls followed it, so single lookups log nothing at this level.
    EXPECT_EQ(lines.front(), "Saved domain to database: d3.localhost");
    EXPECT_EQ(lines.back(), "Loaded 8 domains from database");
}

TEST_F(DbRepositories, DomainUpdatesKeepCreationTimeAndDeletesLog) {
    Domain d = make_domain("app.localhost", "2026-01-01T00:00:00+00:00");
    ASSERT_TRUE(DomainRepository::insert(d));
    // Started after the insert, so the exact list at the end holds no "Saved domain" line.
    LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};

    Domain changed = d;
    changed.name = "renamed.localhost";
    changed.target_host = "127.0.0.1";
    changed.target_port = 8081;
    changed.target_https = true;
    changed.enabled = false;
    changed.created_at = "2030-01-01T00:00:00+00:00";  // ignored
    // The caller's update time is kept as given: the text has a single fraction digit and must
    // come back unchanged, not reformatted.
    changed.updated_at = "2026-01-02T00:00:00.5+00:00";
    ASSERT_TRUE(DomainRepository::update(changed));
    auto got = DomainRepository::get(d.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->name, "renamed.localhost");
    EXPECT_EQ((*got)->target_port, 8081);
    EXPECT_FALSE((*got)->enabled);
    // Compared with the original record, not with changed, whose creation time was altered above.
    EXPECT_EQ((*got)->created_at, d.created_at);
    EXPECT_EQ((*got)->updated_at, changed.updated_at);

    // update_enabled takes no time from the caller and stamps the row itself. Taking the time
    // beforehand gives a lower bound, and the comparison works on text because both values have
    // the same form and offset.
    std::string before = now_rfc3339();
    // The row was disabled by the update above, so this is a real change from false to true.
    ASSERT_TRUE(DomainRepository::update_enabled(d.id, true));
    got = DomainRepository::get(d.id);
    EXPECT_TRUE((*got)->enabled);
    EXPECT_GE((*got)->updated_at, before);
    EXPECT_TRUE((*got)->updated_at.ends_with("+00:00"));

    // Missing ids are no error.
    EXPECT_TRUE(DomainRepository::update_enabled("missing", false));
    EXPECT_TRUE(DomainRepository::remove("missing"));
    EXPECT_TRUE(DomainRepository::remove(d.id));
    EXPECT_FALSE(*DomainRepository::get(d.id));

    // The whole list is compared, so it also proves silence: neither update_enabled call leaves a
    // line. Removal logs the id it was given even when no row matched.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Updated domain in database: renamed.localhost",
                                                      "Deleted domain from database: missing",
                                                      "Deleted domain from database: " + d.id}));
}

TEST_F(DbRepositories, DuplicateDomainNameFailsWithEngineMessage) {
    ASSERT_TRUE(DomainRepository::insert(make_domain("same.localhost", now_rfc3339())));
    // Only the name repeats here, since make_domain creates a new id each time.
    auto r = DomainRepository::insert(make_domain("same.localhost", now_rfc3339()));
    ASSERT_FALSE(r);
    // The message is SQLite's own text, passed on without a prefix. Renaming the table or column
    // changes it.
    EXPECT_EQ(r.error().message, "UNIQUE constraint failed: domains.name");
}

TEST_F(DbRepositories, EmptyDomainListStillLogsCount) {
    LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
    auto all = DomainRepository::get_all();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    // An empty table is a success with an empty list, and the count line is written for it too.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Loaded 0 domains from database"});
}

TEST_F(DbRepositories, TunnelsRoundTripWithoutReferenceToDomains) {
    LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
    auto times = times_in_one_second();
    // No domain row with this id exists yet, so creating the tunnel shows that domain_id is not
    // tied to the domains table. The webhook tunnel below depends on that, as its domain_id is a
    // prefixed webhook id.
    TunnelRecord a{new_uuid_v4(), "dom-1", "app-abc123", "wss://tunnel.example/ws", std::nullopt, true, times[1]};
    TunnelRecord b{new_uuid_v4(), "dom-1", "app-def456", "wss://tunnel.example/ws", "tok", false, times[4]};
    TunnelRecord w{new_uuid_v4(), "webhook:wh-abc123", "wh-abc123", "wss://tunnel.example/ws", std::nullopt, true,
                   times[2]};
    // Created in the order a, b, w with times 1, 4 and 2. Newest first is therefore b, w, a, which
    // differs from both the insertion order and its reverse.
    for (auto* t : {&a, &b, &w}) ASSERT_TRUE(TunnelRepository::create(*t));

    auto by_domain = TunnelRepository::get_by_domain("dom-1");
    ASSERT_TRUE(by_domain);
    // Whole records are compared, so the absent token of a and the "tok" of b must both survive
    // storage.
    EXPECT_EQ(*by_domain, (std::vector<TunnelRecord>{b, a}));
    auto all = TunnelRepository::get_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<TunnelRecord>{b, w, a}));
    EXPECT_EQ(*TunnelRepository::get(w.id), w);
    EXPECT_EQ(*TunnelRepository::get("missing"), std::nullopt);

    ASSERT_TRUE(TunnelRepository::update_enabled(a.id, false));
    EXPECT_FALSE((*TunnelRepository::get(a.id))->enabled);
    EXPECT_TRUE(TunnelRepository::update_enabled("missing", true));

    // A domain row and its deletion leave tunnels alone.
    Domain d = make_domain("app.localhost", now_rfc3339());
    // Takes over the id that a and b already refer to, so that a cascade from domains, if there
    // were one, would delete them.
    d.id = "dom-1";
    ASSERT_TRUE(DomainRepository::insert(d));
    ASSERT_TRUE(DomainRepository::remove("dom-1"));
    // Both tunnels are still there after the domain with their id was removed.
    EXPECT_EQ(TunnelRepository::get_by_domain("dom-1")->size(), 2u);

    ASSERT_TRUE(TunnelRepository::remove(b.id));
    EXPECT_TRUE(TunnelRepository::remove("missing"));
    auto lines = logs.messages();
    // The domain calls above write to the same capture, so lines are picked from the two ends and
    // the whole list is not compared. Index 1 is the creation of b.
    EXPECT_EQ(lines[0], "Created tunnel: app-abc123 -> dom-1");
    EXPECT_EQ(lines[2], "Created tunnel: wh-abc123 -> webhook:wh-abc123");
    EXPECT_EQ(lines[lines.size() - 2], "Deleted tunnel: " + b.id);
    EXPECT_EQ(lines.back(), "Deleted tunnel: missing");
}

TEST_F(DbRepositories, WebhooksRoundTripAndUpdateKeepsCreationTime) {
    LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
    auto times = times_in_one_second();
    WebhookRecord bare = make_webhook("wh-aaaaaa", times[3]);
    // Differs from the 200 that make_webhook sets, so a fixed or default status would be noticed.
    bare.auto_response_status = 201;
    WebhookRecord full{"wh-bbbbbb", "tun-1", "Stripe", "https://x.example/wh-bbbbbb", 202,
                       R"({"Content-Type":"application/json"})", R"({"received":true})", times[5]};
    WebhookRecord legacy = make_webhook("wh-cccccc", "");  // filled by a migration default
    for (auto* w : {&bare, &full, &legacy}) ASSERT_TRUE(WebhookRepository::create(*w));

    EXPECT_EQ(*WebhookRepository::get(bare.id), bare);
    EXPECT_EQ(*WebhookRepository::get(full.id), full);
    EXPECT_EQ(*WebhookRepository::get("wh-missing"), std::nullopt);
    // full has times[5] and bare has times[3], so full comes first although it was created second.
    EXPECT_EQ(*WebhookRepository::get_all(), (std::vector<WebhookRecord>{full, bare, legacy}));

    WebhookRecord changed = full;
    // Clearing fields that held values checks that update writes nulls for absent optionals and
    // does not leave the old contents in place.
    changed.tunnel_id.reset();
    changed.public_url.reset();
    changed.name = "Renamed";
    changed.auto_response_status = 404;
    changed.auto_response_headers.reset();
    changed.auto_response_body.reset();
    changed.created_at = "2030-01-01T00:00:00+00:00";
    ASSERT_TRUE(WebhookRepository::update(changed));
    // Puts the original time back into the expected record. The comparison of whole records then
    // proves that update ignored the 2030 value and stored everything else.
    changed.created_at = full.created_at;
    EXPECT_EQ(*WebhookRepository::get(full.id), changed);

    // bare is still in the table, so its id is taken and the second creation must fail.
    auto dup = WebhookRepository::create(bare);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: webhooks.id");

    ASSERT_TRUE(WebhookRepository::remove(legacy.id));
    // The refused duplicate leaves no "Created" line, and the reads leave none either.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Created webhook: wh-aaaaaa", "Created webhook: wh-bbbbbb",
                                                      "Created webhook: wh-cccccc", "Updated webhook: wh-bbbbbb",
                                                      "Deleted webhook: wh-cccccc"}));
}

TEST_F(DbRepositories, DeletingWebhookRemovesItsCapturesAndUnknownWebhookIsRefused) {
    ASSERT_TRUE(WebhookRepository::create(make_webhook("wh-aaaaaa")));
    ASSERT_TRUE(WebhookRepository::create(make_webhook("wh-bbbbbb")));
    // Three requests for one webhook and one for another, so that a delete which reaches too far
    // shows in the counts below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(WebhookRequestRepository::insert(make_request("wh-aaaaaa", now_rfc3339())));
    ASSERT_TRUE(WebhookRequestRepository::insert(make_request("wh-bbbbbb", now_rfc3339())));
    EXPECT_EQ(*WebhookRequestRepository::count_by_webhook("wh-aaaaaa"), 3u);

    // Only the webhook is removed by the test; its three requests must go with it through the
    // database's foreign key.
    ASSERT_TRUE(WebhookRepository::remove("wh-aaaaaa"));
    EXPECT_EQ(*WebhookRequestRepository::count_by_webhook("wh-aaaaaa"), 0u);
    EXPECT_EQ(*WebhookRequestRepository::count_by_webhook("wh-bbbbbb"), 1u);
    // Counts the rows of the whole table through a separate connection. The one left belongs to
    // wh-bbbbbb, so the others are really deleted and not just filtered out by the repository's
    // query.
    RawDb raw(file());
    EXPECT_EQ(raw.lines("SELECT COUNT(*) FROM webhook_requests"), std::vector<std::string>{"1"});

    // SQLite checks foreign keys only on connections that switch them on, so this refusal and the
    // cascade above both depend on how the connection was set up.
    auto orphan = WebhookRequestRepository::insert(make_request("wh-aaaaaa", now_rfc3339()));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");

    auto req = make_request("wh-bbbbbb", now_rfc3339());
    ASSERT_TRUE(WebhookRequestRepository::insert(req));
    // The very same record again, so its id repeats. The webhook exists, which leaves the unique
    // id as the only reason to fail.
    auto again = WebhookRequestRepository::insert(req);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "UNIQUE constraint failed: webhook_requests.id");
}

TEST_F(DbRepositories, CapturedRequestsRoundTripBodiesAndLimits) {
    ASSERT_TRUE(WebhookRepository::create(make_webhook("wh-aaaaaa")));
    auto times = times_in_one_second();
    std::vector<WebhookRequestRecord> stored;
    for (const auto& t : times) stored.push_back(make_request("wh-aaaaaa", t));
    stored[0].body = Bytes{};                          // empty stays empty
    stored[1].body.reset();                            // none stays none
    // Zero bytes at both ends would cut the body short if it were handled as a C string, and 0xFF
    // and 0x80 are not valid UTF-8.
    stored[2].body = Bytes{0x00, 0xFF, 0x80, 0x00};    // any bytes
    stored[3].query_string = "";
    stored[4].query_string = "a=1&b=%20";
    stored[5].response_status.reset();
    stored[6].source_ip.reset();
    stored[7].path = "";
    // The shuffled order makes sure that later results are sorted by timestamp and do not just
    // follow insertion.
    for (std::size_t i : {5, 2, 7, 0, 3, 6, 1, 4}) ASSERT_TRUE(WebhookRequestRepository::insert(stored[i]));

    // Each lookup compares the whole record, which covers all the special values set above.
    for (const auto& r : stored) EXPECT_EQ(*WebhookRequestRepository::get(r.id), r);
    EXPECT_EQ(*WebhookRequestRepository::get("missing"), std::nullopt);

    // The limit applies after sorting: 3 of 8 gives indexes 7, 6 and 5, the newest ones.
    auto newest3 = WebhookRequestRepository::get_by_webhook("wh-aaaaaa", 3);
    ASSERT_TRUE(newest3);
    EXPECT_EQ(*newest3, (std::vector<WebhookRequestRecord>{stored[7], stored[6], stored[5]}));
    // Limit 0 means no rows; it is not a marker for "unlimited".
    EXPECT_TRUE(WebhookRequestRepository::get_by_webhook("wh-aaaaaa", 0)->empty());
    // A limit above the row count simply returns all 8 rows.
    auto all = WebhookRequestRepository::get_by_webhook("wh-aaaaaa", 1000);
    ASSERT_TRUE(all);
    std::vector<WebhookRequestRecord> expected(stored.rbegin(), stored.rend());
    EXPECT_EQ(*all, expected);
    EXPECT_TRUE(WebhookRequestRepository::get_by_webhook("wh-other", 10)->empty());
    EXPECT_EQ(*WebhookRequestRepository::count_by_webhook("wh-aaaaaa"), 8u);

    RawDb raw(file());
    // An empty body must be a blob of length 0. SQLite binds a null data pointer as NULL, and an
    // empty vector may hand out just that, so the stored type is checked in the file itself.
    EXPECT_EQ(raw.lines("SELECT typeof(body), length(body) FROM webhook_requests WHERE id = '" + stored[0].id + "'"),
              std::vector<std::string>{"blob|0"});
}

TEST_F(DbRepositories, DeleteByWebhookCountsAndAlwaysLogs) {
    ASSERT_TRUE(WebhookRepository::create(make_webhook("wh-aaaaaa")));
    ASSERT_TRUE(WebhookRepository::create(make_webhook("wh-bbbbbb")));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(WebhookRequestRepository::insert(make_request("wh-aaaaaa", now_rfc3339())));
    ASSERT_TRUE(WebhookRequestRepository::insert(make_request("wh-bbbbbb", now_rfc3339())));
    LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
    // The return value is the number of deleted rows. The repeated call finds nothing and must
    // report 0 as a success, yet still write its log line.
    EXPECT_EQ(*WebhookRequestRepository::delete_by_webhook("wh-aaaaaa"), 4u);
    EXPECT_EQ(*WebhookRequestRepository::delete_by_webhook("wh-aaaaaa"), 0u);
    EXPECT_EQ(*WebhookRequestRepository::count_by_webhook("wh-bbbbbb"), 1u);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Deleted 4 requests for webhook: wh-aaaaaa",
                                                      "Deleted 0 requests for webhook: wh-aaaaaa"}));
}

TEST_F(DbRepositories, CleanupKeepsTheNewestRequestsOfOneWebhook) {
    using namespace std::chrono;
    // deleted is stored minus keep, but never below 0: 105 - 100 = 5, while 40 stored with keep
    // 100 deletes nothing. The other rows cover the exact limit, keeping none and an empty
    // webhook.
    const struct {
        std::uint32_t stored, keep, deleted;
    } cases[] = {{105, 100, 5}, {100, 100, 0}, {40, 100, 0}, {3, 0, 3}, {0, 100, 0}};
    int round = 0;
    for (const auto& c : cases) {
        // All cases share one database, so each round needs its own webhook ids.
        std::string wh = "wh-case" + std::to_string(round++);
        std::string other = wh + "-other";
        ASSERT_TRUE(WebhookRepository::create(make_webhook(wh)));
        ASSERT_TRUE(WebhookRepository::create(make_webhook(other)));
        // Times 1 ms apart so that text order decides; fraction digits vary (0, 3 digits).
        auto base = sys_seconds(seconds(1'780'000'000));
        std::vector<WebhookRequestRecord> rs;
        for (std::uint32_t i = 0; i < c.stored; ++i)
            rs.push_back(make_request(wh, format_rfc3339(time_point_cast<system_clock::duration>(base + milliseconds(i)))));
        // Holds indexes into rs, which itself stays ascending by time for the check of the
        // survivors.
        std::vector<std::size_t> order(rs.size());
        // Multiplying by 37 modulo n visits each index once if n and 37 share no factor; for 100
        // rows it starts 0, 37, 74, 11. A case with a multiple of 37 rows would repeat indexes and
        // fail on duplicate ids. With 0 rows the loop body never runs, so there is no division by
        // zero.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 37) % order.size();  // scrambled (37 is coprime)
        for (auto i : order) ASSERT_TRUE(WebhookRequestRepository::insert(rs[i]));
        // Has the same time as the oldest request of wh, so a cleanup that forgot to filter by
        // webhook would be likely to hit it.
        ASSERT_TRUE(WebhookRequestRepository::insert(make_request(other, format_rfc3339(base))));

        // Created inside the loop and after the inserts, so each round sees only the lines of its
        // own cleanup.
        LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
        auto n = WebhookRequestRepository::cleanup_old_requests(wh, c.keep);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, c.deleted) << c.stored << "/" << c.keep;
        EXPECT_EQ(*WebhookRequestRepository::count_by_webhook(wh), c.stored - c.deleted);
        EXPECT_EQ(*WebhookRequestRepository::count_by_webhook(other), 1u);
        // The survivors are exactly the newest.
        auto left = *WebhookRequestRepository::get_by_webhook(wh, 1000);
        // For 105 stored and 100 kept, left[0] must be rs[104] and left[99] must be rs[5]; rs[0]
        // to rs[4] are gone.
        for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].id, rs[rs.size() - 1 - i].id);
        // Unlike delete_by_webhook, cleanup stays silent when it deleted nothing.
        if (c.deleted > 0)
            EXPECT_EQ(logs.messages(), std::vector<std::string>{"Cleaned up " + std::to_string(c.deleted) +
                                                             " old requests for webhook: " + wh});
        else
            EXPECT_TRUE(logs.messages().empty());
    }
}

TEST_F(DbRepositories, FavoritePortsRoundTrip) {
    LogCapture logs{pw::testing::kDbLogTargets, spdlog::level::info};
    auto times = times_in_one_second();
    EXPECT_TRUE(FavoritePortRepository::get_all()->empty());
    EXPECT_FALSE(*FavoritePortRepository::exists_by_port(3000));

    // Carries a process status on purpose, to show that create accepts it but does not store it.
    FavoritePort a{new_uuid_v4(), 3000, "web", times[0], PortProcessInfo{3000, 1, "x", "x"}};
    FavoritePort b{new_uuid_v4(), 5432, std::nullopt, times[6], std::nullopt};
    FavoritePort c{new_uuid_v4(), 65535, "", times[3], std::nullopt};
    for (auto* f : {&a, &b, &c}) ASSERT_TRUE(FavoritePortRepository::create(*f));
    a.status.reset();  // never stored
    EXPECT_TRUE(*FavoritePortRepository::exists_by_port(3000));
    // The times have indexes 0, 6 and 3 for a, b and c, so newest first gives b, c, a.
    EXPECT_EQ(*FavoritePortRepository::get_all(), (std::vector<FavoritePort>{b, c, a}));
    EXPECT_EQ(*FavoritePortRepository::get_by_id(c.id), c);  // empty name stays text

    // New id but a port that is taken, so only the unique port can refuse it.
    FavoritePort dup{new_uuid_v4(), 3000, "again", times[7], std::nullopt};
    auto r = FavoritePortRepository::create(dup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "UNIQUE constraint failed: favorite_ports.port");
    // The failed creation must neither replace the existing favourite nor leave a row of its own.
    EXPECT_EQ(*FavoritePortRepository::get_by_id(a.id), a);
    EXPECT_EQ(*FavoritePortRepository::get_by_id(dup.id), std::nullopt);

    // nullopt is a value to store here: it clears the name and does not mean "leave unchanged".
    ASSERT_TRUE(FavoritePortRepository::update(a.id, std::nullopt));
    EXPECT_EQ((*FavoritePortRepository::get_by_id(a.id))->name, std::nullopt);
    ASSERT_TRUE(FavoritePortRepository::update(b.id, "db"));
    EXPECT_EQ((*FavoritePortRepository::get_by_id(b.id))->name, "db");
    // Updating an unknown id succeeds without creating a row, as the next lookup shows.
    ASSERT_TRUE(FavoritePortRepository::update("missing", "x"));
    EXPECT_EQ(*FavoritePortRepository::get_by_id("missing"), std::nullopt);

    ASSERT_TRUE(FavoritePortRepository::remove(a.id));
    EXPECT_FALSE(*FavoritePortRepository::exists_by_port(3000));
    EXPECT_TRUE(FavoritePortRepository::remove("missing"));
    // The refused duplicate has no line, while updates and removals of a missing id are logged
    // like real ones.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                "Created favorite port: 3000", "Created favorite port: 5432",
                                "Created favorite port: 65535", "Updated favorite port: " + a.id,
                                "Updated favorite port: " + b.id, "Updated favorite port: missing",
                                "Deleted favorite port: " + a.id, "Deleted favorite port: missing"}));
}

// Stored values of the wrong type or range, written behind the repositories' back.
TEST_F(DbRepositories, ColumnValuesAreReadStrictly) {
    // One row in each table. The readers below take the first row or a fixed id, and the updates
    // have no WHERE clause, so further rows would blur the results.
    ASSERT_TRUE(DomainRepository::insert(make_domain("d.localhost", now_rfc3339())));
    ASSERT_TRUE(TunnelRepository::create(TunnelRecord{"t1", "dom", "sub", "wss://s", std::nullopt, true, "t"}));
    ASSERT_TRUE(WebhookRepository::create(make_webhook("wh-aaaaaa")));
    auto req = make_request("wh-aaaaaa", now_rfc3339());
    req.id = "r1";
    ASSERT_TRUE(WebhookRequestRepository::insert(req));
    ASSERT_TRUE(FavoritePortRepository::create(FavoritePort{"f1", 3000, std::nullopt, "t", std::nullopt}));

    // Each reader turns a row, or the error of reading it, into one string, so that all cases fit
    // one table. This one gives port|https|enabled|name.
    auto domain = [] {
        auto r = DomainRepository::get_all();
        if (!r) return "error: " + r.error().message;
        const Domain& d = r->at(0);
        return std::to_string(d.target_port) + "|" + (d.target_https ? "true" : "false") + "|" +
               (d.enabled ? "true" : "false") + "|" + d.name;
    };
    // Only success is checked before the optional is opened, so the row t1 must exist throughout.
    auto tunnel = [] {
        auto r = TunnelRepository::get("t1");
        return r ? std::string((*r)->enabled ? "true" : "false") : "error: " + r.error().message;
    };
    auto webhook = [] {
        auto r = WebhookRepository::get_all();
        return r ? std::to_string(r->at(0).auto_response_status) : "error: " + r.error().message;
    };
    // Gives status|body size, with "none" for an absent value, so NULL can be told from 0 and from
    // an empty body.
    auto request = [] {
        auto r = WebhookRequestRepository::get_by_webhook("wh-aaaaaa", 10);
        if (!r) return "error: " + r.error().message;
        const auto& x = r->at(0);
        return (x.response_status ? std::to_string(*x.response_status) : std::string("none")) + "|" +
               (x.body ? std::to_string(x.body->size()) : std::string("none"));
    };
    auto favorite = [] {
        auto r = FavoritePortRepository::get_by_id("f1");
        return r ? std::to_string((*r)->port) : "error: " + r.error().message;
    };
    // Integers must fit a signed 32-bit value, and then only the low 16 bits are kept: 70000 -
    // 65536 = 4464, -1 becomes 65535 and 65536 + 301 becomes 301, while 2147483648 is one too
    // large and fails. For flags, any nonzero integer is true, so 7 and -1 both count. Text, real,
    // blob or NULL where another type is required is an error and is never converted.
    const struct {
        const char* sql;
        std::function<std::string()> read;
        // Error texts name the zero-based position of the column in the query, so reordering the
        // selected columns changes them.
        std::string expected;
    } cases[] = {
        {"UPDATE domains SET enabled = 7", domain, "3000|false|true|d.localhost"},
        {"UPDATE domains SET enabled = 0, target_https = -1", domain, "3000|true|false|d.localhost"},
        {"UPDATE domains SET target_port = 70000", domain, "4464|false|true|d.localhost"},
        {"UPDATE domains SET target_port = -1", domain, "65535|false|true|d.localhost"},
        {"UPDATE domains SET target_port = 2147483648", domain, "error: Integer 2147483648 out of range at index 3"},
        {"UPDATE domains SET target_port = 'abc'", domain, "error: Invalid column type Text at index: 3, name: target_port"},
        {"UPDATE domains SET target_port = 80.5", domain, "error: Invalid column type Real at index: 3, name: target_port"},
        {"UPDATE domains SET target_https = NULL", domain, "error: Invalid column type Null at index: 4, name: target_https"},
        {"UPDATE domains SET name = CAST('x' AS BLOB)", domain, "error: Invalid column type Blob at index: 1, name: name"},
        {"UPDATE tunnels SET enabled = NULL", tunnel, "error: Invalid column type Null at index: 5, name: enabled"},
        {"UPDATE tunnels SET domain_id = NULL", tunnel, "error: Invalid column type Null at index: 1, name: domain_id"},
        {"UPDATE webhooks SET auto_response_status = 70000", webhook, "4464"},
        {"UPDATE webhooks SET auto_response_status = NULL", webhook,
         "error: Invalid column type Null at index: 4, name: auto_response_status"},
        {"UPDATE webhook_requests SET response_status = 65536 + 301", request, "301|2"},
        {"UPDATE webhook_requests SET body = NULL, response_status = NULL", request, "none|none"},
        {"UPDATE webhook_requests SET body = 'text'", request, "error: Invalid column type Text at index: 7, name: body"},
        {"UPDATE favorite_ports SET port = 'x'", favorite, "error: Invalid column type Text at index: 1, name: port"},
    };
    // A second connection to the same file, needed because the repositories' typed records cannot
    // express such values.
    RawDb raw(file());
    // Restores each column that a case changes; a case that touches another column must add it
    // here. X'7B7D' is the same two-byte body that make_request writes, which is why the status
    // case expects size 2.
    const std::string reset_rows =
        "UPDATE domains SET name='d.localhost', target_port=3000, target_https=0, enabled=1;"
        "UPDATE tunnels SET domain_id='dom', enabled=1; UPDATE webhooks SET auto_response_status=200;"
        "UPDATE webhook_requests SET body=X'7B7D', response_status=200; UPDATE favorite_ports SET port=3000;";
    for (const auto& c : cases) {
        // Reset comes before each change, so a case sees only its own damage whatever ran before
        // it.
        raw.exec(reset_rows);
        raw.exec(c.sql);
        EXPECT_EQ(c.read(), c.expected) << c.sql;
    }
}

// Six threads share the one connection, each doing 40 rounds of insert, cleanup and count.
TEST_F(DbRepositories, ConcurrentCallsAreSerialised) {
    ASSERT_TRUE(WebhookRepository::create(make_webhook("wh-aaaaaa")));
    std::vector<std::thread> threads;
    // The workers only count failures; the main thread checks the total once they have finished.
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                // The negation tests for an error, not for the value, so a cleanup that deletes 0
                // rows is no failure.
                if (!WebhookRequestRepository::insert(make_request("wh-aaaaaa", now_rfc3339()))) ++failures;
                if (!WebhookRequestRepository::cleanup_old_requests("wh-aaaaaa", 100)) ++failures;
                if (!WebhookRequestRepository::count_by_webhook("wh-aaaaaa")) ++failures;
            }
        });
    // Must come before the checks: the threads use failures by reference, and destroying a
    // std::thread that was not joined ends the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 240 requests are inserted in all. Each insert is followed by a cleanup in the same thread,
    // so some cleanup runs after the very last insert, and none goes below 100. The final count is
    // therefore exactly 100, however the threads interleave.
    EXPECT_EQ(*WebhookRequestRepository::count_by_webhook("wh-aaaaaa"), 100u);
}

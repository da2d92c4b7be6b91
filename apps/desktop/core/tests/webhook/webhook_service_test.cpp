// Test kind: integration
// The webhook service's endpoint operations and the capture's failure paths, with a real
// database file.
#include "webhook/webhook_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "db/database.hpp"
#include "db/repositories.hpp"
#include "support/time.hpp"
#include "testing/json_keys.hpp"
#include "testing/db_fixtures.hpp"
#include "testing/webhook_client.hpp"
#include "support/log_targets.hpp"

namespace asio = boost::asio;
using namespace pw;
using pw::testing::curl;
using pw::testing::keys_of;
using pw::testing::IoPool;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& prefix) {
    for (auto& l : lines)
        if (l.starts_with(prefix)) return true;
    return false;
}

// The service is built together with the fixture, before SetUp creates the database file, so its
// map holds nothing from the table until a test loads or writes. logs_ is declared first and so
// outlives the service.
class WebhookServiceTest : public ::testing::Test {
protected:
    void SetUp() override { db_file_ = pw::testing::fresh_webhook_database(); }

    template <class T>
    T run(asio::awaitable<T> a) {
        // The coroutine runs on the pool and get() blocks the test thread until it is done; an
        // exception thrown inside comes out here.
        return asio::co_spawn(pool_.executor(), std::move(a), asio::use_future).get();
    }

    WebhookRecord stored_row(const std::string& id) {
        // Two levels: the outer value is missing when the query failed, the inner one when there
        // is no such row. ASSERT cannot be used in a function that returns a value, so a failure
        // is noted and an empty record goes back.
        auto r = db::WebhookRepository::get(id);
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : WebhookRecord{};
    }

    // Writes the capture straight to the table, past the service. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void add_request(const std::string& webhook_id, const std::string& id) {
        WebhookRequestRecord r;
        r.id = id;
        r.webhook_id = webhook_id;
        r.timestamp = now_rfc3339();
        r.method = "POST";
        r.headers = "{}";
        ASSERT_TRUE(db::WebhookRequestRepository::insert(r));
    }

    // The read guard is a temporary and is released when the statement ends.
    bool cached(const std::string& id) { return service_.webhook_map()->blocking_read()->count(id) == 1; }

    pw::testing::LogCapture logs_{pw::log_targets::kWebhookService, spdlog::level::info};
    std::filesystem::path db_file_;
    IoPool pool_{3};
    WebhookService service_{WebhookServiceConfig{.port = 0}};
};

TEST_F(WebhookServiceTest, CreateWithoutAnswerStoresTheDefault) {
    auto info = run(service_.create_webhook(std::nullopt, std::nullopt));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_TRUE(std::regex_match(info->id, std::regex("wh-[0-9a-z]{6}"))) << info->id;
    auto j = info->to_json();
    // The list is compared in order, so moving a key counts as a failure as much as dropping one.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "name", "publicUrl", "tunnelId", "autoResponseStatus",
                                                    "autoResponseHeaders", "autoResponseBody", "requestCount",
                                                    "createdAt"}));
    // Comparing the whole text also pins that unset values are written as null, that the headers
    // are an object, and that the body is a string with its own JSON escaped.
    EXPECT_EQ(dump_json(j), R"({"id":")" + info->id +
                                R"(","name":null,"publicUrl":null,"tunnelId":null,"autoResponseStatus":200,)"
                                R"("autoResponseHeaders":{"Content-Type":"application/json"},)"
                                R"("autoResponseBody":"{\"received\":true}","requestCount":0,"createdAt":")" +
                                info->created_at + R"("})");
    // The same values are read back from the table, so the default is really stored and not just
    // filled in for the reply.
    auto row = stored_row(info->id);
    EXPECT_EQ(row.auto_response_status, 200);
    EXPECT_EQ(row.auto_response_headers, R"({"Content-Type":"application/json"})");
    EXPECT_EQ(row.auto_response_body, R"({"received":true})");
    EXPECT_EQ(row.auto_response_body->size(), 17u);
    EXPECT_EQ(row.created_at, info->created_at);
    EXPECT_FALSE(row.tunnel_id || row.public_url || row.name);
    EXPECT_TRUE(cached(info->id));
}

TEST_F(WebhookServiceTest, GetReadsTheDatabaseAndToleratesBadHeaderTexts) {
    // An unknown id is not an error: the call succeeds with an empty optional.
    auto none = run(service_.get_webhook("wh-none00"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // No text, no JSON, an array, and objects with a value that is not a string. One bad value
    // drops the whole object: {"a":"1","b":2} gives {}, not {"a":"1"}.
    const std::optional<std::string> texts[] = {std::nullopt, "nope", "[1]", R"({"a":1})", R"({"a":"1","b":2})"};
    int n = 0;
    for (auto& t : texts) {
        WebhookRecord row;
        row.id = "wh-bad" + std::to_string(n++);
        row.auto_response_headers = t;
        row.created_at = now_rfc3339();
        ASSERT_TRUE(db::WebhookRepository::create(row));
        add_request(row.id, row.id + "-r1");
        add_request(row.id, row.id + "-r2");
        auto got = run(service_.get_webhook(row.id));
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(dump_json((*got)->to_json()["autoResponseHeaders"]), "{}") << t.value_or("(none)");
        // Rows of the earlier rounds are still in the table, so 2 is right only if the count is
        // limited to this webhook.
        EXPECT_EQ((*got)->request_count, 2u);
        EXPECT_FALSE(cached(row.id));  // the database, not the map
    }
}

TEST_F(WebhookServiceTest, UpdateReplacesNameOrAnswerAndKeepsTheRest) {
    // Unlike get and delete, an update of an unknown id fails.
    auto missing = run(service_.update_webhook("wh-none00", "x", std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Webhook not found");

    auto created = run(service_.create_webhook("First", std::nullopt));
    ASSERT_TRUE(created);
    std::string id = created->id;
    // The link and one capture are put in place first, so that the checks below can show that
    // updates leave them alone.
    ASSERT_TRUE(run(service_.set_tunnel_info(id, "tun-1", "https://x.example/wh")));
    add_request(id, "r1");

    // A nullopt argument means keep: only the name changes here, and the default answer stays.
    auto renamed = run(service_.update_webhook(id, "Second", std::nullopt));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "Second");
    EXPECT_EQ(renamed->auto_response_body, R"({"received":true})");
    EXPECT_EQ(renamed->request_count, 1u);

    AutoResponse ar{418, {{"X-Teapot", "1"}}, std::nullopt};
    auto changed = run(service_.update_webhook(id, std::nullopt, ar));
    ASSERT_TRUE(changed);
    auto row = stored_row(id);
    EXPECT_EQ(row.name, "Second");
    EXPECT_EQ(row.auto_response_status, 418);
    EXPECT_EQ(row.auto_response_headers, R"({"X-Teapot":"1"})");
    EXPECT_FALSE(row.auto_response_body.has_value());  // a given answer without body clears it
    EXPECT_EQ(row.tunnel_id, "tun-1");
    EXPECT_EQ(row.public_url, "https://x.example/wh");
    EXPECT_EQ(row.created_at, created->created_at);
    // The cached record has to equal the stored row in full, not just in the fields that were
    // changed.
    EXPECT_EQ(service_.webhook_map()->blocking_read()->at(id), row);
    EXPECT_EQ(dump_json(changed->to_json()["autoResponseHeaders"]), R"({"X-Teapot":"1"})");
}

TEST_F(WebhookServiceTest, DeleteReturnsTheTunnelAndTakesTheCapturesAlong) {
    auto created = run(service_.create_webhook(std::nullopt, std::nullopt));
    ASSERT_TRUE(created);
    std::string id = created->id;
    ASSERT_TRUE(run(service_.set_tunnel_info(id, "tun-9", "https://x.example/" + id)));
    add_request(id, "r1");
    auto del = run(service_.delete_webhook(id));
    ASSERT_TRUE(del);
    // The deletion hands back the tunnel id the webhook had, which can no longer be read from the
    // row.
    EXPECT_EQ(*del, "tun-9");
    EXPECT_FALSE(cached(id));
    EXPECT_EQ(db::WebhookRequestRepository::count_by_webhook(id).value(), 0u);
    // Deleting twice is not an error; the second call succeeds with nothing to hand back.
    auto again = run(service_.delete_webhook(id));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

TEST_F(WebhookServiceTest, TheLinkReachesTheRowAlsoWhenTheMapMissesIt) {
    // A row the map does not hold (stored after the load): the link is written to it all the same.
    WebhookRecord outside;
    outside.id = "wh-db0nly";
    outside.created_at = now_rfc3339();
    ASSERT_TRUE(db::WebhookRepository::create(outside));
    ASSERT_TRUE(run(service_.set_tunnel_info(outside.id, "t", "https://t.example/" + outside.id)));
    EXPECT_EQ(stored_row(outside.id).tunnel_id, "t");
    EXPECT_EQ(stored_row(outside.id).public_url, "https://t.example/" + outside.id);
    // Writing the link also brought the row into the map.
    EXPECT_TRUE(cached(outside.id));

    // Takes the entry out of the map behind the service's back, to repeat the case for clearing.
    // The write guard ends with the statement, so the next call can take the lock.
    service_.webhook_map()->blocking_write()->erase(outside.id);
    ASSERT_TRUE(run(service_.clear_tunnel_info(outside.id)));
    EXPECT_FALSE(stored_row(outside.id).tunnel_id);
    EXPECT_FALSE(stored_row(outside.id).public_url);
    // at() throws when the key is missing, so this also checks that clearing put the row back into
    // the map.
    EXPECT_FALSE(service_.webhook_map()->blocking_read()->at(outside.id).tunnel_id);

    // An id without row: nothing written, nothing cached, no error.
    ASSERT_TRUE(run(service_.set_tunnel_info("wh-nope00", "t", "u")));
    ASSERT_TRUE(run(service_.clear_tunnel_info("wh-nope00")));
    EXPECT_FALSE(cached("wh-nope00"));
    EXPECT_FALSE(db::WebhookRepository::get("wh-nope00").value());
}

TEST_F(WebhookServiceTest, SetTunnelInfoCachesOnlyStoredValues) {

    auto created = run(service_.create_webhook(std::nullopt, std::nullopt));
    ASSERT_TRUE(created);
    std::string id = created->id;
    ASSERT_TRUE(run(service_.set_tunnel_info(id, "tun-1", "https://a.example/" + id)));
    EXPECT_EQ(stored_row(id).tunnel_id, "tun-1");
    EXPECT_EQ(service_.webhook_map()->blocking_read()->at(id).public_url, "https://a.example/" + id);

    pw::testing::RawDb raw(db_file_);
    // Through a second connection, the trigger makes each update of a webhook row fail while reads
    // go on working, so table and map can still be compared.
    raw.exec("CREATE TRIGGER no_update BEFORE UPDATE ON webhooks BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
    auto failed = run(service_.set_tunnel_info(id, "tun-2", "https://b.example/" + id));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("blocked"), std::string::npos) << failed.error().message;
    // the cache keeps what the table holds
    EXPECT_EQ(service_.webhook_map()->blocking_read()->at(id).tunnel_id, "tun-1");
    auto upd = run(service_.update_webhook(id, "n", std::nullopt));
    ASSERT_FALSE(upd);
    // The new name must not show up in the map either, because the row never received it.
    EXPECT_FALSE(service_.webhook_map()->blocking_read()->at(id).name.has_value());
    // Clearing a link that cannot be stored still clears the cached copy.
    ASSERT_FALSE(run(service_.clear_tunnel_info(id)));
    // Here the map and the table differ on purpose: the map has no tunnel any more, while the row
    // still says "tun-1".
    EXPECT_FALSE(service_.webhook_map()->blocking_read()->at(id).tunnel_id);
    EXPECT_EQ(stored_row(id).tunnel_id, "tun-1");
}

TEST_F(WebhookServiceTest, LoadFillsTheMapFromTheTable) {
    ASSERT_TRUE(run(service_.load_webhooks()));
    EXPECT_TRUE(contains(logs_.messages(), "Loaded 0 webhooks from database"));
    // These rows go straight into the table, so the map can learn of them only from the second
    // load.
    for (std::string id : {"wh-aaaaa1", "wh-aaaaa2", "wh-aaaaa3"}) {
        WebhookRecord r;
        r.id = id;
        r.created_at = now_rfc3339();
        ASSERT_TRUE(db::WebhookRepository::create(r));
    }
    ASSERT_TRUE(run(service_.load_webhooks()));
    EXPECT_TRUE(contains(logs_.messages(), "Loaded 3 webhooks from database"));
    EXPECT_TRUE(cached("wh-aaaaa2"));
}

TEST_F(WebhookServiceTest, StartHandlerReportsItsAddressAndATakenPort) {
    ASSERT_TRUE(service_.start_handler(pool_.executor(), {}));
    // The configured port is 0; once started, port() gives the one really bound.
    std::uint16_t port = service_.port();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(contains(logs_.messages(), "Webhook handler listening on 127.0.0.1:" + std::to_string(port)));
    WebhookService second{WebhookServiceConfig{.port = port}};
    auto r = second.start_handler(pool_.executor(), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("in use"), std::string::npos) << r.error().message;
    // A service that was never started reports its configured port, which is 19999 by default.
    EXPECT_EQ(WebhookService{}.port(), 19999);
}

// Stands in for an event receiver that fails each time. The name is noted before the throw, so the
// test can still see which events were tried; the lock is released as the exception leaves emit.
class ThrowingEvents : public EventSink {
public:
    void emit(std::string_view event, const ordered_json&) override {
        std::lock_guard lk(mu);
        names.emplace_back(event);
        throw std::runtime_error("window gone");
    }
    std::mutex mu;
    std::vector<std::string> names;
};

TEST_F(WebhookServiceTest, CaptureFailuresAreLoggedAndTheAnswerStillGoes) {
    auto events = std::make_shared<ThrowingEvents>();
    ASSERT_TRUE(service_.start_handler(pool_.executor(), {events, nullptr}));
    auto created = run(service_.create_webhook(std::nullopt, AutoResponse{202, {}, "ok"}));
    ASSERT_TRUE(created);
    pw::testing::RawDb raw(db_file_);
    // With these triggers the table refuses new captures and the removal of old ones, while the
    // webhook's own row stays readable for the answer.
    raw.exec(
        "CREATE TRIGGER no_insert BEFORE INSERT ON webhook_requests BEGIN SELECT RAISE(ABORT, 'full'); END;"
        "CREATE TRIGGER no_delete BEFORE DELETE ON webhook_requests BEGIN SELECT RAISE(ABORT, 'stuck'); END;");
    auto r = curl({"http://127.0.0.1:" + std::to_string(service_.port()) + "/" + created->id});
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(r.body, "ok");
    // The log is read as soon as curl returns, without waiting, so the test relies on the failures
    // being logged before the answer is complete.
    auto lines = logs_.messages();
    EXPECT_TRUE(contains(lines, "Failed to store webhook request: full")) << pw::testing::join(lines);
    EXPECT_TRUE(contains(lines, "Failed to emit webhook event: window gone"));
    EXPECT_TRUE(contains(lines, "Failed to emit webhook-specific event: window gone"));
    std::lock_guard lk(events->mu);
    // Both names in this order: the throw from the general event did not keep the one for this
    // webhook from being tried.
    EXPECT_EQ(events->names, (std::vector<std::string>{"webhook-request", "webhook:" + created->id}));
}

}  // namespace

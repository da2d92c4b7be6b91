// Test kind: integration
// The webhook commands through the dispatcher, with the receiver running and the test tunnel
// server in relay mode: endpoints published on their public URL, deliveries answered and
// stored, the link to the tunnel kept in step, and the captured-request views.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "db/repositories.hpp"
#include "support/time.hpp"
#include "testing/commands_harness.hpp"
#include "testing/json_keys.hpp"
#include "testing/commands_quiesce.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/webhook_client.hpp"
#include "testing/eventually.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "webhook/webhook_service.hpp"

using namespace pw;
using namespace pw::testing;

namespace {

// The receiver's events.
struct RecordedEvents : EventSink {
    // The receiver emits from its own threads while the test reads, hence the lock. The event name
    // is copied because a string_view does not own its text.
    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(event), payload);
    }
    // Returns a copy made under the lock, so the caller can loop over it while further events are
    // being added.
    std::vector<std::pair<std::string, ordered_json>> all() {
        std::lock_guard lk(mu);
        return events;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, ordered_json>> events;
};

// A harness whose tunnels go to `server_url`, with the receiver listening on `pool` (which
// outlives the harness, so the receiver's sockets go before their io_context).
std::unique_ptr<CommandHarness> harness_for(const std::string& server_url, IoPool& pool,
                                            std::shared_ptr<EventSink> events = nullptr) {
    HarnessOptions o;
    o.tunnel_server_url = server_url;
    auto h = std::make_unique<CommandHarness>(o);
    // The handler is started under the service's write lock. The guard ends with this function, so
    // it is released before the caller can send a command through the harness.
    auto service = h->webhooks->blocking_write();
    auto started = service->start_handler(pool.executor(), WebhookShell{std::move(events), nullptr});
    // The streamed part is evaluated only when the check fails, so error() is not read on a
    // successful start.
    EXPECT_TRUE(started) << started.error().message;
    return h;
}

WebhookRecord stored(const std::string& id) {
    auto r = db::WebhookRepository::get(id);
    EXPECT_TRUE(r && *r) << id;
    // There are two layers: the query's result and the optional row inside it. An empty record is
    // returned if either is missing, so the test can continue after the recorded failure.
    return r && *r ? **r : WebhookRecord{};
}

bool tunnel_row_exists(const std::string& id) {
    auto r = db::TunnelRepository::get(id);
    // False both when the row is absent and when the lookup itself fails.
    return r && *r;
}

class WebhookCommands : public ::testing::Test {
protected:
    // The relay has to run before its URL is handed to the harness. `events` is already set by its
    // member initializer, so the receiver reports to it from the start.
    void SetUp() override {
        server.start_relay();
        h = harness_for(server.url(), pool, events);
        app = h->app();
    }
    void TearDown() override { quiesce_workers(app); }
    // For commands that are expected to succeed. Where the exact text counts, such as "null" or an
    // error, the tests use h->call directly.
    ordered_json ok(const std::string& command, ordered_json args = ordered_json::object()) {
        auto r = h->call(command, std::move(args));
        EXPECT_TRUE(r.ok) << command << ": " << r.text();
        return r.value;
    }
    // Until the relay has (or no longer has) a tunnel for `subdomain`.
    bool relayed(const std::string& subdomain, bool wanted) {
        // True means that the awaited condition came about, not that the tunnel is there:
        // relayed(id, false) is true once the subdomain has gone.
        return pw::testing::eventually([&] {
            auto subs = server.relayed_subdomains();
            return (std::find(subs.begin(), subs.end(), subdomain) != subs.end()) == wanted;
        });
    }

    // Destruction runs from the bottom up, so the harness goes first, and the event sink, the pool
    // and the server are still there for it.
    TestTunnelServer server;
    IoPool pool;
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    AppHandle app;  // outlives the harness, so the application ends on this thread
    std::unique_ptr<CommandHarness> h;
};

}  // namespace

TEST_F(WebhookCommands, PublishedEndpointAnswersAndStoresDeliveries) {
    // Unlike create_tunnel, this command answers with the public URL already filled in, so the
    // checks below need no wait.
    auto created = ok("create_webhook", {{"name", "Stripe"}});
    EXPECT_EQ(keys_of(created), (std::vector<std::string>{"id", "name", "publicUrl", "tunnelId", "autoResponseStatus",
                                                          "autoResponseHeaders", "autoResponseBody", "requestCount",
                                                          "createdAt"}));
    const std::string id = created["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("wh-[0-9a-z]{6}"))) << id;
    // The webhook's id appears twice in its URL: as the subdomain that selects the tunnel and as
    // the first path segment that selects the webhook.
    const std::string url = server.public_url(id) + "/" + id;
    EXPECT_EQ(created["publicUrl"], url);
    ASSERT_TRUE(created["tunnelId"].is_string());
    const std::string tunnel = created["tunnelId"];
    // With no answer arguments given, the defaults apply: status 200, a JSON content type and a
    // short JSON body.
    EXPECT_EQ(created["autoResponseStatus"], 200);
    EXPECT_EQ(created["autoResponseHeaders"], (ordered_json{{"Content-Type", "application/json"}}));
    EXPECT_EQ(created["autoResponseBody"], R"({"received":true})");
    EXPECT_EQ(stored(id).public_url, url);
    EXPECT_EQ(stored(id).tunnel_id, tunnel);
    // The "webhook:" prefix on the domain id is what ties the tunnel's row to its webhook.
    EXPECT_EQ(db::TunnelRepository::get(tunnel).value()->domain_id, "webhook:" + id);
    EXPECT_EQ(ok("list_webhooks")[0]["publicUrl"], url);
    EXPECT_EQ(ok("get_webhook", {{"id", id}})["publicUrl"], url);
    EXPECT_EQ(ok("list_tunnels"), ordered_json::array());  // webhook tunnels are not listed there

    // A delivery to the public URL gets the automatic answer and is stored.
    auto answer = curl({"-H", "Content-Type: application/json", "-H", "X-Tag: a", "--data-binary", R"({"ok":1})",
                        url + "/events?x=1"});
    EXPECT_EQ(answer.status, 200u) << answer.stderr_text;
    EXPECT_EQ(answer.body, R"({"received":true})");
    EXPECT_EQ(answer.header("content-type"), "application/json");
    // Read without waiting, so the delivery must already be stored when its sender has the answer.
    auto requests = ok("get_webhook_requests", {{"webhookId", id}});
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req["method"], "POST");
    // The leading id segment is removed from the stored path, and the query is kept apart without
    // its question mark: "/<id>/events?x=1" becomes "/events" and "x=1".
    EXPECT_EQ(req["path"], "/events");
    EXPECT_EQ(req["queryString"], "x=1");
    EXPECT_EQ(req["headers"]["x-tag"], "a");
    EXPECT_EQ(req["bodyPreview"], R"({"ok":1})");
    EXPECT_EQ(req["bodySize"], 8);
    EXPECT_EQ(req["sourceIp"], "127.0.0.1");
    EXPECT_EQ(req["responseStatus"], 200);
    EXPECT_EQ(ok("get_webhook_request_detail", {{"id", req["id"]}})["body"], R"({"ok":1})");
    EXPECT_EQ(ok("list_webhooks")[0]["requestCount"], 1);
    bool announced = false;
    // The event is named after the webhook, and its payload has the id of the stored request, so a
    // listener can fetch the details.
    for (auto& [name, payload] : events->all()) announced = announced || (name == "webhook:" + id && payload["id"] == req["id"]);
    EXPECT_TRUE(announced);

    // The tunnel goes down without the webhook knowing: the stored URL is not shown as live.
    ASSERT_EQ(h->call("disconnect_tunnel", {{"tunnelId", tunnel}}).text(), "null");
    // The views show the URL only while the tunnel is connected. The row keeps both the URL and
    // the tunnel id, as checked below, which is what lets connect_webhook bring the same link
    // back.
    EXPECT_EQ(ok("list_webhooks")[0]["publicUrl"], nullptr);
    auto dead = ok("get_webhook", {{"id", id}});
    EXPECT_EQ(dead["publicUrl"], nullptr);
    EXPECT_EQ(dead["tunnelId"], tunnel);
    EXPECT_EQ(stored(id).public_url, url);
    // connect_webhook reconnects the linked tunnel and answers at once with the stored link.
    auto again = ok("connect_webhook", {{"id", id}});
    EXPECT_EQ(again["tunnelId"], tunnel);
    EXPECT_EQ(again["publicUrl"], url);
    ASSERT_TRUE(relayed(id, true));
    // The URL in the answer above came from the stored link and says nothing about the connection.
    // The test waits for the live view to show it before sending a delivery.
    pw::testing::eventually([&] { return !ok("get_webhook", {{"id", id}})["publicUrl"].is_null(); });
    EXPECT_EQ(ok("get_webhook", {{"id", id}})["publicUrl"], url);
    // The bare webhook URL, with no path after the id, is accepted as well. This is the second
    // stored delivery.
    EXPECT_EQ(curl({"--data-binary", "second", url}).status, 200u);

    // disconnect_webhook: tunnel gone, link cleared; connect_webhook makes a new tunnel.
    EXPECT_EQ(h->call("disconnect_webhook", {{"id", id}}).text(), "null");
    EXPECT_FALSE(tunnel_row_exists(tunnel));
    auto unlinked = ok("get_webhook", {{"id", id}});
    EXPECT_EQ(unlinked["tunnelId"], nullptr);
    EXPECT_EQ(unlinked["publicUrl"], nullptr);
    EXPECT_FALSE(stored(id).tunnel_id);
    // The server needs a moment to notice the closed tunnel; without this wait the request below
    // could still find the old subdomain.
    ASSERT_TRUE(relayed(id, false));
    EXPECT_EQ(curl({url}).status, 404u);
    auto linked = ok("connect_webhook", {{"id", id}});
    ASSERT_TRUE(linked["tunnelId"].is_string());
    // The tunnel is a new one, yet the URL is unchanged, because the subdomain is the webhook's id
    // and not something made for each tunnel.
    EXPECT_NE(linked["tunnelId"], tunnel);
    EXPECT_EQ(linked["publicUrl"], url);
    // The captured requests survive the change of tunnel: two were delivered, and the one answered
    // with 404 never reached the receiver.
    EXPECT_EQ(linked["requestCount"], 2);
    EXPECT_EQ(curl({"--data-binary", "third", url}).status, 200u);

    // The answer is the number of requests removed: the three deliveries first, then 0 since none
    // are left.
    EXPECT_EQ(ok("clear_webhook_requests", {{"webhookId", id}}), 3);
    EXPECT_EQ(ok("clear_webhook_requests", {{"webhookId", id}}), 0);
    EXPECT_EQ(ok("get_webhook_requests", {{"webhookId", id}}), ordered_json::array());

    const std::string last_tunnel = linked["tunnelId"];
    EXPECT_EQ(h->call("delete_webhook", {{"id", id}}).text(), "null");
    // Deleting the webhook also takes its linked tunnel along, in the database and, as the last
    // check shows, on the server.
    EXPECT_FALSE(tunnel_row_exists(last_tunnel));
    EXPECT_EQ(h->call("get_webhook", {{"id", id}}).text(), "null");
    EXPECT_EQ(ok("list_webhooks"), ordered_json::array());
    ASSERT_TRUE(relayed(id, false));
}

TEST(WebhookCommandsUnreachable, AnsweredWithoutLinkAfterTheWait) {
    // Declared before the harness so that it is destroyed after it; the receiver's sockets live on
    // this pool.
    IoPool pool;
    AppHandle app;
    auto h = harness_for("ws://127.0.0.1:" + std::to_string(closed_port()), pool);
    app = h->app();
    // create_webhook waits for its tunnel to connect before it gives up on the link, so the call
    // gets a generous limit of 15 seconds.
    auto created = h->call("create_webhook", {{"name", "offline"}}, std::chrono::seconds(15));
    ASSERT_TRUE(created.ok) << created.text();
    const std::string id = created.value["id"];
    // A tunnel server that cannot be reached is not an error for the caller: the webhook is
    // created and merely has no link.
    EXPECT_EQ(created.value["tunnelId"], nullptr);
    EXPECT_EQ(created.value["publicUrl"], nullptr);
    EXPECT_FALSE(stored(id).tunnel_id);
    // Its tunnel row stays, unlinked; a connect makes another.
    auto tunnels = h->call("get_tunnels_for_domain", {{"domainId", "webhook:" + id}}).value;
    ASSERT_EQ(tunnels.size(), 1u);
    auto connected = h->call("connect_webhook", {{"id", id}}, std::chrono::seconds(15));
    ASSERT_TRUE(connected.ok) << connected.text();
    EXPECT_EQ(connected.value["tunnelId"], nullptr);
    // Each failed attempt leaves a row behind, one from the create and one from the connect.
    EXPECT_EQ(h->call("get_tunnels_for_domain", {{"domainId", "webhook:" + id}}).value.size(), 2u);
    // Disconnect and delete leave unlinked tunnels alone.
    EXPECT_EQ(h->call("disconnect_webhook", {{"id", id}}).text(), "null");
    // Both commands find the tunnel through the webhook's stored tunnel id. That is empty here, so
    // the two rows found by domain id remain.
    EXPECT_EQ(h->call("delete_webhook", {{"id", id}}).text(), "null");
    EXPECT_EQ(h->call("get_tunnels_for_domain", {{"domainId", "webhook:" + id}}).value.size(), 2u);
    // A plain TEST has no TearDown, so the workers are quieted by hand while the harness and the
    // pool still exist.
    quiesce_workers(app);
}

TEST_F(WebhookCommands, LinkChangesReachTheRowWhenTheMapLacksTheWebhook) {
    // A webhook stored but not cached (the map is filled at start-up only).
    WebhookRecord row;
    row.id = "wh-db0nly";
    // 202 differs from the default 200, so the answer to the delivery below shows that the stored
    // row's settings were used.
    row.auto_response_status = 202;
    row.auto_response_headers = "{}";
    row.created_at = now_rfc3339();
    ASSERT_TRUE(db::WebhookRepository::create(row));
    // The webhook is missing from the map, so the command has to find it in the database and write
    // the link back there.
    auto linked = ok("connect_webhook", {{"id", row.id}});
    ASSERT_TRUE(linked["tunnelId"].is_string());
    EXPECT_EQ(stored(row.id).tunnel_id, linked["tunnelId"]);
    EXPECT_EQ(curl({server.public_url(row.id) + "/" + row.id}).status, 202u);

    // Makes sure the map lacks the webhook before the disconnect, whatever the connect did to it.
    // Both guards are temporaries that end with this statement; holding either longer could block
    // the next command.
    h->webhooks->blocking_read()->webhook_map()->blocking_write()->erase(row.id);
    const std::string tunnel = linked["tunnelId"];
    EXPECT_EQ(h->call("disconnect_webhook", {{"id", row.id}}).text(), "null");
    EXPECT_FALSE(tunnel_row_exists(tunnel));
    // With no map entry to work from, the link must have been read from the row and cleared in it.
    EXPECT_FALSE(stored(row.id).tunnel_id);
    EXPECT_FALSE(stored(row.id).public_url);
}

TEST_F(WebhookCommands, AutomaticAnswerArgumentsAndErrors) {
    auto empty = ok("create_webhook", {{"autoResponseStatus", 0}, {"autoResponseHeaders", ordered_json::object()},
                                       {"autoResponseBody", ""}});
    // A status of 0, an empty object and an empty string are kept as given; only missing arguments
    // fall back to the defaults.
    EXPECT_EQ(empty["name"], nullptr);
    EXPECT_EQ(empty["autoResponseStatus"], 0);
    EXPECT_EQ(empty["autoResponseHeaders"], ordered_json::object());
    EXPECT_EQ(empty["autoResponseBody"], "");
    const std::string id = empty["id"];
    // The row holds the headers as JSON text, so no headers are stored as "{}".
    EXPECT_EQ(stored(id).auto_response_headers, "{}");

    // Any one answer argument replaces the whole automatic answer.
    auto updated = ok("update_webhook", {{"id", id}, {"autoResponseStatus", 201}});
    EXPECT_EQ(updated["autoResponseStatus"], 201);
    EXPECT_EQ(updated["autoResponseHeaders"], ordered_json::object());
    // The body was "" before the update and is null now: the arguments left out are reset, not
    // carried over.
    EXPECT_EQ(updated["autoResponseBody"], nullptr);
    auto renamed = ok("update_webhook", {{"id", id}, {"name", "renamed"}});
    EXPECT_EQ(renamed["name"], "renamed");
    // A call without answer arguments leaves the automatic answer untouched, so 201 stays.
    EXPECT_EQ(renamed["autoResponseStatus"], 201);
    // A null name counts as not given, so this command cannot be used to clear a name.
    EXPECT_EQ(ok("update_webhook", {{"id", id}, {"name", nullptr}})["name"], "renamed");

    // For an unknown webhook, reading, clearing and deleting give an empty answer (null, [] or 0),
    // while updating, connecting and disconnecting report an error. The last row needs the webhook
    // created above, so the delete comes after the table.
    struct Case {
        std::string command;
        ordered_json args;
        std::string answer;
    } cases[] = {
        {"get_webhook", {{"id", "wh-nope00"}}, "null"},
        {"update_webhook", {{"id", "wh-nope00"}}, "error: Webhook not found"},
        {"connect_webhook", {{"id", "wh-nope00"}}, "error: Webhook not found"},
        {"disconnect_webhook", {{"id", "wh-nope00"}}, "error: Webhook not found"},
        {"delete_webhook", {{"id", "wh-nope00"}}, "null"},
        {"get_webhook_request_detail", {{"id", "nope"}}, "null"},
        {"get_webhook_requests", {{"webhookId", "wh-nope00"}}, "[]"},
        {"clear_webhook_requests", {{"webhookId", "wh-nope00"}}, "0"},
        {"get_webhook", ordered_json::object(), "error: command get_webhook missing required key id"},
        {"create_webhook", {{"autoResponseStatus", 70000}},
         "error: invalid args `autoResponseStatus` for command `create_webhook`: invalid value: integer `70000`, expected u16"},
        {"create_webhook", {{"autoResponseHeaders", {{"a", 1}}}},
         "error: invalid args `autoResponseHeaders` for command `create_webhook`: invalid type: integer `1`, expected a string"},
        {"get_webhook_requests", {{"webhookId", id}, {"limit", -1}},
         "error: invalid args `limit` for command `get_webhook_requests`: invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(h->call(c.command, c.args).text(), c.answer) << c.command << " " << c.args;

    EXPECT_EQ(h->call("delete_webhook", {{"id", id}}).text(), "null");
    EXPECT_EQ(h->call("get_webhook", {{"id", id}}).text(), "null");
}

TEST_F(WebhookCommands, CapturedRequestBodies) {
    WebhookRecord hook;
    hook.id = "wh-bodies";
    hook.created_at = now_rfc3339();
    ASSERT_TRUE(db::WebhookRepository::create(hook));
    const std::string ascii300(300, 'a');
    // 199 + 2 + 1 gives 202 bytes. A preview cut at 200 bytes would end in the middle of the
    // character, so null is expected there, while the detail has the whole text. The "b" is a
    // separate literal because it is a hex digit and would otherwise be read as part of the escape
    // before it.
    const std::string across = std::string(199, 'a') + "\xc3\xa9" + "b";  // é takes bytes 200 and 201
    struct Case {
        std::string name;
        std::optional<std::string> body;
        std::string headers;
        // A missing body shows as null and an empty one as "". Bytes that are not UTF-8 also show
        // as null, although their size is still reported. The headers view is all or nothing:
        // unparsable text or a single non-string value gives an empty object. The explicit length
        // 3 keeps the zero byte in the non-UTF-8 row.
        ordered_json preview, detail, headers_view;
        std::uint64_t size;
    } cases[] = {
        {"300 ASCII bytes", ascii300, R"({"a":"1"})", ascii300.substr(0, 200), ascii300, {{"a", "1"}}, 300},
        {"a character across byte 200", across, "{}", nullptr, across, ordered_json::object(), 202},
        {"not UTF-8", std::string("\xff\xfe\x00", 3), "{}", nullptr, nullptr, ordered_json::object(), 3},
        {"no body", std::nullopt, "{}", nullptr, nullptr, ordered_json::object(), 0},
        {"empty body", std::string(), "{}", "", "", ordered_json::object(), 0},
        {"unparsable headers", std::string("x"), "not json", "x", "x", ordered_json::object(), 1},
        {"headers with a number", std::string("y"), R"({"a":1})", "y", "y", ordered_json::object(), 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        WebhookRequestRecord r;
        r.id = "req-" + std::to_string(n);
        r.webhook_id = hook.id;
        // The counter moves on here, after the id has used it, so "req-0" gets second 00 and
        // "req-6" second 06. The rising times fix the order of the list, and a single digit is
        // enough for the seven rows.
        r.timestamp = "2026-01-01T00:00:0" + std::to_string(n++) + "+00:00";
        r.method = "POST";
        r.path = "/" + c.name;
        r.headers = c.headers;
        // Left unset when the case has no body, which keeps a missing body apart from an empty one
        // in the database.
        if (c.body) r.body = std::vector<std::uint8_t>(c.body->begin(), c.body->end());
        ASSERT_TRUE(db::WebhookRequestRepository::insert(r));
    }
    auto list = ok("get_webhook_requests", {{"webhookId", hook.id}});
    // Must hold before the loop, which indexes the list by the number of cases.
    ASSERT_EQ(list.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // The first case is the oldest and so the last in the list: for i = 0 the index is 7 - 1 -
        // 0 = 6.
        const auto& info = list[std::size(cases) - 1 - i];  // newest first
        EXPECT_EQ(info["path"], "/" + c.name);
        EXPECT_EQ(keys_of(info), (std::vector<std::string>{"id", "webhookId", "timestamp", "method", "path",
                                                           "queryString", "headers", "bodyPreview", "bodySize",
                                                           "sourceIp", "responseStatus"}));
        EXPECT_EQ(info["bodyPreview"], c.preview);
        // The size is that of the full body, 300 in the first case, and not of the 200-byte
        // preview.
        EXPECT_EQ(info["bodySize"], c.size);
        EXPECT_EQ(info["headers"], c.headers_view);
        auto detail = ok("get_webhook_request_detail", {{"id", info["id"]}});
        EXPECT_EQ(detail["body"], c.detail);
        EXPECT_EQ(detail["bodySize"], c.size);
        // The detail view carries the whole body in place of the preview.
        EXPECT_FALSE(detail.contains("bodyPreview"));
    }
    // A limit of 0 is taken literally and gives no rows, whereas the null limit below counts as
    // not given and returns all seven.
    EXPECT_EQ(ok("get_webhook_requests", {{"webhookId", hook.id}, {"limit", 0}}), ordered_json::array());
    auto two = ok("get_webhook_requests", {{"webhookId", hook.id}, {"limit", 2}});
    ASSERT_EQ(two.size(), 2u);
    // The limit keeps the newest rows, so the first of the two is the one inserted last.
    EXPECT_EQ(two[0]["id"], "req-6");
    EXPECT_EQ(ok("get_webhook_requests", {{"webhookId", hook.id}, {"limit", nullptr}}).size(), std::size(cases));
}

// Test kind: integration
// The tunnel commands through the dispatcher, against the test tunnel server (relay mode) and
// a loopback local server: a domain published on its public URL, replays, and the errors.
#include "commands/tunnels.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <regex>

#include "db/repositories.hpp"
#include "support/base64.hpp"
#include "testing/commands_harness.hpp"
#include "testing/json_keys.hpp"
#include "testing/commands_quiesce.hpp"
#include "testing/db_fixtures.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/webhook_client.hpp"
#include "testing/eventually.hpp"
#include "tunnel/tunnel_manager.hpp"

using namespace pw;
using namespace pw::testing;

namespace {

// The manager's events, drained as the event pump would.
class PumpedEvents {
public:
    // The state is held through a shared_ptr because the draining coroutine started here is
    // detached and may still be running when this object is destroyed.
    explicit PumpedEvents(CommandHarness& h) : st_(std::make_shared<State>()) {
        // Blocks the test thread until the app's executor has handed over the receiver. The result
        // is dereferenced below without a check, so this class needs a harness whose receiver can
        // still be taken.
        auto rx = boost::asio::co_spawn(h.app().executor(), h.tunnels->take_event_receiver(), boost::asio::use_future).get();
        // The coroutine owns the receiver and its own share of the state, and does not capture
        // `this`. Capturing `this` would leave it with a dangling pointer once the test's object
        // is gone.
        boost::asio::co_spawn(
            h.app().executor(),
            [st = st_, rx = std::move(*rx)]() mutable -> boost::asio::awaitable<void> {
                // The lock is taken after recv() has resumed and is released at the end of each
                // pass, so the mutex is not held while the coroutine is suspended. An empty result
                // from recv() ends the loop.
                while (auto ev = co_await rx.recv()) {
                    std::lock_guard lk(st->mu);
                    st->items.push_back(to_json(ev->second));
                    st->cv.notify_all();
                }
            },
            boost::asio::detached);
    }
    // The first traffic entry matching `pred`, within 10 s.
    std::optional<ordered_json> traffic(const std::function<bool(const ordered_json&)>& pred) {
        std::unique_lock lk(st_->mu);
        std::optional<ordered_json> found;
        // Each wake-up scans the items from the start and none are removed, so an entry that
        // arrived before this call is found too. The oldest match wins: two requests on the same
        // path would give the first one's entry both times, so the tests use distinct paths.
        // `pred` runs with the mutex held and must not call traffic() itself.
        st_->cv.wait_for(lk, std::chrono::seconds(10), [&] {
            for (const auto& e : st_->items)
                if (e["type"] == "trafficEntry" && pred(e["entry"])) {
                    found = e["entry"];
                    return true;
                }
            return false;
        });
        // Empty when the wait timed out, so callers assert on it before dereferencing.
        return found;
    }

private:
    // Shared by the test thread and the coroutine on the app's executor; `items` is read and
    // written under `mu`.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<ordered_json> items;
    };
    std::shared_ptr<State> st_;
};

class TunnelCommands : public ::testing::Test {
protected:
    // The order matters: the relay is started before its URL is read, the URL goes into the
    // options before the harness is built, and the event pump needs the finished harness. The pump
    // is in place before a test creates its first tunnel, so the events of the first request are
    // collected.
    void SetUp() override {
        server.start_relay();
        HarnessOptions o;
        o.tunnel_server_url = server.url();
        h = std::make_unique<CommandHarness>(o);
        app = h->app();
        events = std::make_unique<PumpedEvents>(*h);
    }
    // Runs while the harness and the servers still exist, since the fixture's members are
    // destroyed after TearDown.
    void TearDown() override { quiesce_workers(app); }

    // The counter gives each domain its own id and creation time: the first is "dom-1" at second
    // 01. The seconds are a fixed 0 plus the counter, so the timestamp is well formed for up to
    // nine domains in a test.
    std::string add_domain(const std::string& name, std::uint16_t port) {
        ++domains_;
        Domain d = pw::testing::DomainBuilder("dom-" + std::to_string(domains_), name)
                       .host("127.0.0.1")
                       .port(port)
                       .at("2026-01-01T00:00:0" + std::to_string(domains_) + "+00:00");
        EXPECT_TRUE(db::DomainRepository::insert(d));
        return d.id;
    }
    // Polls get_tunnel until its state is `state`.
    ordered_json wait_tunnel(const std::string& id, const std::string& state) {
        // Declared outside the lambda so that the last answer survives a timeout. The result of
        // the wait is not checked, so a caller that depends on the state has to compare it in the
        // returned value.
        ordered_json info;
        pw::testing::eventually([&] {
            info = h->call("get_tunnel", {{"tunnelId", id}}).value;
            // get_tunnel answers null for an unknown id. Testing is_object first keeps operator[]
            // from turning that null into an object.
            return info.is_object() && info["state"] == state;
        });
        return info;
    }
    // `body` is the Base64 text the command expects, and null means no body. A failed call is
    // recorded but does not stop the test; the caller then goes on with whatever value came back.
    ordered_json replay(const std::string& tunnel, const std::string& method, const std::string& path,
                        ordered_json headers = ordered_json::object(), ordered_json body = nullptr) {
        auto r = h->call("replay_tunnel_request",
                         {{"request", {{"tunnelId", tunnel}, {"method", method}, {"path", path}, {"headers", headers},
                                       {"body", body}}}});
        EXPECT_TRUE(r.ok) << r.text();
        return r.value;
    }

    // Members are destroyed in reverse order, so both servers are still there while the harness
    // and the event pump go down.
    TestTunnelServer server;
    LocalTarget target;
    AppHandle app;  // outlives the harness, so the application ends on this thread
    std::unique_ptr<CommandHarness> h;
    std::unique_ptr<PumpedEvents> events;
    int domains_ = 0;
};

}  // namespace

TEST_F(TunnelCommands, PublishesADomainAndCarriesItsRequests) {
    // The mixed case, the dot and the .localhost ending are there for the subdomain check below:
    // this name has to come out as "my-app-" plus six characters.
    const std::string domain = add_domain("My.App.localhost", target.port());
    auto created = h->call("create_tunnel", {{"domainId", domain}});
    ASSERT_TRUE(created.ok) << created.text();
    const ordered_json& info = created.value;
    // Comparing vectors pins the order of the fields as well as their names.
    EXPECT_EQ(keys_of(info), (std::vector<std::string>{"id", "domainId", "subdomain", "publicUrl", "state",
                                                       "errorMessage", "createdAt"}));
    // create_tunnel answers before the connection is up, so its result still shows no public URL.
    // The connected state is waited for separately below.
    EXPECT_EQ(info["state"], "disconnected");
    EXPECT_EQ(info["publicUrl"], nullptr);
    const std::string id = info["id"], subdomain = info["subdomain"];
    EXPECT_TRUE(std::regex_match(subdomain, std::regex("my-app-[0-9a-z]{6}"))) << subdomain;
    EXPECT_EQ(h->call("get_tunnel_server_url").value, server.url());
    // The server's URL is stored with the tunnel's row, not just held in the settings.
    EXPECT_EQ(db::TunnelRepository::get(id).value()->server_url, server.url());

    auto live = wait_tunnel(id, "connected");
    const std::string public_url = server.public_url(subdomain);
    EXPECT_EQ(live["publicUrl"], public_url);
    // The whole object is compared, so the single, list and per-domain views must agree in each
    // field.
    EXPECT_EQ(h->call("list_tunnels").value, ordered_json::array({live}));
    EXPECT_EQ(h->call("get_tunnels_for_domain", {{"domainId", domain}}).value, ordered_json::array({live}));

    // A public request reaches the local server through the tunnel and comes back.
    auto answer = curl({"--data-binary", "hello", "-H", "X-Custom: one", public_url + "/echo/in?q=1"});
    EXPECT_EQ(answer.status, 200u) << answer.stderr_text;
    EXPECT_EQ(answer.body, "hello");
    // The wait has to succeed before requests()[0] is read, or the index could be out of range.
    ASSERT_TRUE(target.wait_requests(1));
    EXPECT_EQ(target.requests()[0].target, "/echo/in?q=1");
    EXPECT_EQ(target.requests()[0].header("x-custom"), "one");
    auto entry = events->traffic([](const ordered_json& e) { return e["path"] == "/echo/in?q=1"; });
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["tunnelId"], id);
    // No method is given to curl; --data-binary makes it send a POST.
    EXPECT_EQ((*entry)["method"], "POST");
    EXPECT_EQ((*entry)["status"], 200);
    // Bodies are reported as Base64 but the size counts the raw bytes: "hello" is 5, although its
    // encoded form has 8 characters.
    EXPECT_EQ((*entry)["requestBody"], base64_encode(std::string("hello")));
    EXPECT_EQ((*entry)["requestSize"], 5);

    // Replays go straight to the local server and are reported like tunnelled requests.
    auto r = replay(id, "post", "/echo/again", {{"Host", "evil.example"}, {"Content-Length", "99"}, {"X-Custom", "two"}},
                    base64_encode(std::string("hello")));
    // The replay was given a lower-case method, a foreign Host and a Content-Length of 99 for a
    // 5-byte body. Passing that length on would leave the local server waiting for 94 bytes that
    // never come, so the checks below look at what really arrived.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"status", "headers", "body", "durationMs"}));
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["body"], base64_encode(std::string("hello")));
    EXPECT_EQ(r["headers"]["x-method"], "POST");
    EXPECT_TRUE(r["durationMs"].is_number_unsigned());
    ASSERT_TRUE(target.wait_requests(2));
    auto sent = target.requests()[1];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("x-custom"), "two");
    // The Host sent is that of the local server, in place of the one in the replay's headers.
    EXPECT_EQ(sent.header("host"), "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_EQ(sent.body, "hello");
    auto replayed = events->traffic([](const ordered_json& e) { return e["path"] == "/echo/again"; });
    ASSERT_TRUE(replayed);
    // The traffic entry keeps the request as the caller gave it, "post" and the foreign Host
    // included, while the local server saw the corrected form.
    EXPECT_EQ((*replayed)["method"], "post");
    EXPECT_EQ((*replayed)["requestHeaders"]["Host"], "evil.example");
    // The answer and the event must carry the same measured duration, not two separate
    // measurements.
    EXPECT_EQ((*replayed)["durationMs"], r["durationMs"]);

    struct Case {
        std::string name, path;
        ordered_json body;
        unsigned status;
        // The text "page" stands for the HTML error page, which is checked by its headers and a
        // phrase; other values are compared as they are.
        ordered_json answer_body;
        std::string received_body;  // what the local server got; "-" when nothing reached it
    } cases[] = {
        {"no content", "/empty", nullptr, 204, nullptr, ""},
        {"invalid Base64 body goes without body", "/echo/b64", "aGVsbG8", 200, nullptr, ""},
        {"path without a leading slash", "echo/x", nullptr, 502, "page", "-"},
        {"path naming another host", "@example.invalid/x", nullptr, 502, "page", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests pile up in the target over the whole test, so the count taken before the replay
        // is also the index of the request it causes.
        const auto before = target.requests().size();
        auto got = replay(id, "GET", c.path, ordered_json::object(), c.body);
        EXPECT_EQ(got["status"], c.status);
        if (c.answer_body == "page") {
            EXPECT_EQ(got["headers"], (ordered_json{{"Content-Type", "text/html; charset=utf-8"}}));
            EXPECT_NE(base64_decode_to_string(got["body"].get<std::string>()).value().find("Local Server Unavailable"),
                      std::string::npos);
        } else {
            EXPECT_EQ(got["body"], c.answer_body);
        }
        // A replay answered with 502 is reported as well, even though nothing reached the local
        // server. Each row has its own path, so this lookup cannot pick up an earlier row's entry.
        auto entry_of = events->traffic([&](const ordered_json& e) { return e["path"] == c.path; });
        ASSERT_TRUE(entry_of);
        // The size is 0 for the undecodable body too, while requestBody still shows the text that
        // was passed in.
        EXPECT_EQ((*entry_of)["requestSize"], 0);
        EXPECT_EQ((*entry_of)["requestBody"], c.body);
        if (c.received_body == "-") {
            EXPECT_EQ(target.requests().size(), before);
        } else {
            ASSERT_TRUE(target.wait_requests(before + 1));
            EXPECT_EQ(target.requests()[before].body, c.received_body);
        }
    }

    // Disconnect, reconnect, delete.
    EXPECT_EQ(h->call("disconnect_tunnel", {{"tunnelId", id}}).text(), "null");
    // Read without waiting: the tunnel must already count as disconnected when the command
    // returns.
    auto off = h->call("get_tunnel", {{"tunnelId", id}}).value;
    EXPECT_EQ(off["state"], "disconnected");
    EXPECT_EQ(off["publicUrl"], nullptr);
    // Disconnecting keeps the row and clears its enabled flag; deleting, further down, removes the
    // row.
    EXPECT_FALSE(db::TunnelRepository::get(id).value()->enabled);
    EXPECT_EQ(h->call("replay_tunnel_request",
                      {{"request", {{"tunnelId", id}, {"method", "GET"}, {"path", "/"}, {"headers", ordered_json::object()}}}})
                  .text(),
              "error: Tunnel not found or not connected");
    // The server drops the subdomain once it has read the close; until then it would answer 502.
    pw::testing::eventually([&] { return std::ranges::count(server.relayed_subdomains(), subdomain) == 0; });
    EXPECT_EQ(curl({public_url + "/echo"}).status, 404u);
    EXPECT_EQ(h->call("connect_tunnel", {{"tunnelId", id}}).text(), "null");
    // The subdomain belongs to the stored tunnel, so a reconnect brings back the same public URL.
    EXPECT_EQ(wait_tunnel(id, "connected")["publicUrl"], public_url);
    EXPECT_EQ(curl({public_url + "/echo"}).status, 200u);
    EXPECT_EQ(h->call("delete_tunnel", {{"tunnelId", id}}).text(), "null");
    EXPECT_EQ(h->call("get_tunnel", {{"tunnelId", id}}).text(), "null");
    EXPECT_EQ(h->call("list_tunnels").text(), "[]");
    // The outer value() needs the query to have succeeded; what is expected to be empty is the
    // inner optional, the row.
    EXPECT_FALSE(db::TunnelRepository::get(id).value());
}

TEST_F(TunnelCommands, ReplayToAStoppedLocalServerAnswersTheUnavailablePage) {
    // Nothing listens on this port. The tunnel connects all the same, because its connection goes
    // to the tunnel server and the local server is first contacted for a request.
    const std::uint16_t stopped = closed_port();
    auto created = h->call("create_tunnel", {{"domainId", add_domain("gone", stopped)}});
    ASSERT_TRUE(created.ok) << created.text();
    const std::string id = created.value["id"];
    ASSERT_EQ(wait_tunnel(id, "connected")["state"], "connected");
    // The path carries markup on purpose, so the page can be checked for showing it escaped.
    auto r = replay(id, "GET", "/<b>x</b>");
    EXPECT_EQ(r["status"], 502);
    EXPECT_EQ(r["headers"], (ordered_json{{"Content-Type", "text/html; charset=utf-8"}}));
    const std::string page = base64_decode_to_string(r["body"].get<std::string>()).value();
    EXPECT_NE(page.find("<title>Local Server Unavailable - PondWisp</title>"), std::string::npos);
    EXPECT_NE(page.find("127.0.0.1:" + std::to_string(stopped)), std::string::npos);
    EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);  // outside text stays text
    // This test makes a single request, so the status is enough to find its entry.
    auto entry = events->traffic([](const ordered_json& e) { return e["status"] == 502; });
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["responseBody"], r["body"]);
}

TEST_F(TunnelCommands, ErrorsAndRefusals) {
    // A tunnel stored for a server that accepts and never answers: it stays connecting.
    TestTunnelServer silent;
    // Set before connect_tunnel, so that the attempt below is held in the connecting state that
    // the replay row relies on.
    silent.set_stall(true);
    const std::string domain = add_domain("quiet", target.port());
    // The row is written directly because create_tunnel would store the harness's own server URL,
    // not the silent server's.
    TunnelRecord stalled{"33333333-2222-4333-8444-555555555555", domain, "quiet-abc123", silent.url(), std::nullopt,
                         false, "2026-01-02T00:00:00+00:00"};
    ASSERT_TRUE(db::TunnelRepository::create(stalled));
    // connect_tunnel answers once the attempt is under way; it does not wait for the connection,
    // or it would not return from a server that never answers.
    ASSERT_EQ(h->call("connect_tunnel", {{"tunnelId", stalled.id}}).text(), "null");
    EXPECT_EQ(h->call("get_tunnel", {{"tunnelId", stalled.id}}).value["state"], "connecting");
    // Its domain id refers to a webhook and not to a stored domain. connect_tunnel therefore finds
    // the tunnel but reports "Domain not found", unlike the unknown id, which gives "Tunnel not
    // found".
    TunnelRecord hook{"44444444-2222-4333-8444-555555555555", "webhook:wh-abc123", "wh-abc123", server.url(),
                      std::nullopt, true, "2026-01-03T00:00:00+00:00"};
    ASSERT_TRUE(db::TunnelRepository::create(hook));

    const ordered_json no_headers = ordered_json::object();
    // Replay has two different refusals: an unknown tunnel is "not found or not connected", while
    // the stalled one, known but still connecting, is "not connected". Disconnecting or deleting
    // an unknown tunnel is not an error and answers null. The table uses the ids of both stored
    // tunnels, so it has to come after their creation.
    struct Case {
        std::string command;
        ordered_json args;
        std::string answer;
    } cases[] = {
        {"create_tunnel", {{"domainId", "nope"}}, "error: Domain not found"},
        {"create_tunnel", ordered_json::object(), "error: command create_tunnel missing required key domainId"},
        {"create_tunnel", {{"domainId", 5}}, "error: invalid args `domainId` for command `create_tunnel`: invalid type: integer `5`, expected a string"},
        {"connect_tunnel", {{"tunnelId", "nope"}}, "error: Tunnel not found"},
        {"connect_tunnel", {{"tunnelId", hook.id}}, "error: Domain not found"},
        {"disconnect_tunnel", {{"tunnelId", "nope"}}, "null"},
        {"delete_tunnel", {{"tunnelId", "nope"}}, "null"},
        {"get_tunnel", {{"tunnelId", "nope"}}, "null"},
        {"get_tunnels_for_domain", {{"domainId", "nope"}}, "[]"},
        {"replay_tunnel_request",
         {{"request", {{"tunnelId", "nope"}, {"method", "GET"}, {"path", "/"}, {"headers", no_headers}}}},
         "error: Tunnel not found or not connected"},
        {"replay_tunnel_request",
         {{"request", {{"tunnelId", stalled.id}, {"method", "GET"}, {"path", "/"}, {"headers", no_headers}}}},
         "error: Tunnel is not connected"},
        {"replay_tunnel_request", {{"request", {{"tunnelId", "x"}, {"method", "GET"}, {"path", "/"}}}},
         "error: invalid args `request` for command `replay_tunnel_request`: missing field `headers`"},
        {"replay_tunnel_request", {{"request", {{"headers", no_headers}}}},
         "error: invalid args `request` for command `replay_tunnel_request`: missing field `tunnelId`"},
        {"replay_tunnel_request",
         {{"request", {{"tunnelId", "x"}, {"method", "GET"}, {"path", "/"}, {"headers", {{"a", 1}}}}}},
         "error: invalid args `request` for command `replay_tunnel_request`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(h->call(c.command, c.args).text(), c.answer) << c.command << " " << c.args;

    // Webhook tunnels stay out of the list but not out of their own domain id's.
    auto listed = h->call("list_tunnels").value;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], stalled.id);
    auto hooks = h->call("get_tunnels_for_domain", {{"domainId", "webhook:wh-abc123"}}).value;
    ASSERT_EQ(hooks.size(), 1u);
    // The row is marked enabled but was never connected here, so the state shown reflects the live
    // connection and not the stored flag.
    EXPECT_EQ(hooks[0]["state"], "disconnected");
    // The silent server is a local of this test and is destroyed before TearDown runs, so the
    // tunnel pointing at it is removed first.
    EXPECT_EQ(h->call("delete_tunnel", {{"tunnelId", stalled.id}}).text(), "null");
}

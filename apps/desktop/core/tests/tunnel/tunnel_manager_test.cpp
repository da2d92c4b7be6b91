// Test kind: integration
#include "tunnel/tunnel_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "db/database.hpp"
#include "db/repositories.hpp"
#include "support/base64.hpp"
#include "testing/db_fixtures.hpp"
#include "testing/tunnel_fixtures.hpp"
#include "testing/tunnel_hostile_server.hpp"
#include "testing/tunnel_raw_target.hpp"
#include "testing/eventually.hpp"
#include "support/log_targets.hpp"

using namespace pw;
using namespace pw::testing;

namespace {

// Drains the manager's event channel.
class ManagerEvents {
public:
    // The coroutine holds its own reference to the state, so it can keep storing events after this
    // object is destroyed. It runs detached on the pool, and nobody waits for its end.
    ManagerEvents(boost::asio::any_io_executor ex, Receiver<TunnelManagerEvent> rx) : st_(std::make_shared<State>()) {
        boost::asio::co_spawn(
            ex,
            [st = st_, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
                // The loop ends at the first empty result from recv().
                while (auto ev = co_await rx.recv()) {
                    std::lock_guard lk(st->mu);
                    // Events of different tunnels go into one list in arrival order, tagged with
                    // the tunnel id; of() and wait() pick out one tunnel by that id.
                    st->items.emplace_back(ev->first, event_summary(to_json(ev->second)));
                    st->cv.notify_all();
                }
            },
            boost::asio::detached);
    }
    // Returns a copy made under the lock, so the caller can compare it while further events still
    // arrive.
    std::vector<std::string> of(const std::string& id) {
        std::lock_guard lk(st_->mu);
        std::vector<std::string> out;
        for (auto& [i, s] : st_->items)
            if (i == id) out.push_back(s);
        return out;
    }
    // Looks through the whole history before it sleeps, so an event that came before the call
    // counts too. A summary that occurs twice is therefore satisfied by its first occurrence. The
    // text must match exactly; false means the time ran out.
    bool wait(const std::string& id, const std::string& s, std::chrono::milliseconds t = 5s) {
        std::unique_lock lk(st_->mu);
        return st_->cv.wait_for(lk, t, [&] {
            for (auto& [i, x] : st_->items)
                if (i == id && x == s) return true;
            return false;
        });
    }

private:
    // Written by the coroutine on a pool thread and read by the test thread, hence the mutex
    // around items.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<std::string, std::string>> items;
    };
    std::shared_ptr<State> st_;
};

// One database per test process.
const std::filesystem::path& database_dir() {
    // Both statics are set up on the first call and kept until the process ends. Rows therefore
    // survive from one test to the next, and SetUp has to clear them. If init fails the exception
    // leaves ready unset, so a later call tries again.
    static TempDir dir;
    static bool ready = [] {
        auto r = db::init(dir.path());
        if (!r) throw std::runtime_error(r.error().message);
        return true;
    }();
    (void)ready;
    return dir.path();
}

// Members are destroyed in reverse order: the events and the fixture's reference to the manager go
// first, then the servers, and the pool that runs their coroutines goes last. Keep pool as the
// first member.
class TunnelManagerTest : public ::testing::Test {
protected:
    IoPool pool{2};
    LocalTarget target;
    TestCa ca = TestCa::create();
    // The certificate is issued for localhost by the same CA that SetUp gives to the client
    // options, which is what lets the wss handshake succeed.
    TestTunnelServer server{TestCa::server_context(ca.issue("localhost"))};
    TunnelOptions options;
    std::shared_ptr<TunnelManager> manager;
    std::unique_ptr<ManagerEvents> events;

    // Starts each test with an empty tunnel table and a new manager. The event receiver is taken
    // before a tunnel exists, so the log holds a tunnel's events from its first one on.
    void SetUp() override {
        database_dir();
        auto rows = db::TunnelRepository::get_all();
        ASSERT_TRUE(rows);
        for (const auto& r : *rows) ASSERT_TRUE(db::TunnelRepository::remove(r.id));
        options.tls = ca.client_context();
        // Shortens the webhook wait: 50 passes of 20 ms make about one second.
        options.webhook_wait_interval = 20ms;
        manager = TunnelManager::create(pool.executor(), server.url(), options);
        auto rx = pool.run(manager->take_event_receiver());
        ASSERT_TRUE(rx.has_value());
        events = std::make_unique<ManagerEvents>(pool.executor(), std::move(*rx));
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return pool.run(std::move(a));
    }
    std::optional<TunnelInfo> info(const std::string& id) { return run(manager->get_tunnel(id)); }
    // Polls the manager's own view of the tunnel, whereas ManagerEvents::wait looks at the event
    // channel. Tests that need both to have changed wait for both.
    bool wait_state(const std::string& id, TunnelState s, std::chrono::milliseconds t = 5s) {
        return pw::testing::eventually([&] {
            auto i = info(id);
            return i && i->state == s;
        }, t);
    }
};

}  // namespace

// Follows one tunnel through its whole life and checks the returned info, the stored row, the
// socket and the event list at each stage. The steps build on each other: the event count near the
// end depends on exactly one relayed request and one replay before it.
TEST_F(TunnelManagerTest, PublishesALocalServerFromCreateToDelete) {
    auto created = run(manager->create_tunnel("dom-1", "myapp.localhost", "127.0.0.1", target.port()));
    ASSERT_TRUE(created) << created.error().message;
    const std::string id = created->id;
    // The id has the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(created->subdomain.starts_with("myapp-"));
    // "myapp" (5) plus a hyphen plus a six-character suffix gives 12.
    EXPECT_EQ(created->subdomain.size(), 12u);
    // The returned info is the state at creation; the connection is made afterwards, and its
    // progress shows only in later queries.
    EXPECT_EQ(created->state, TunnelState::disconnected);
    EXPECT_FALSE(created->public_url);
    EXPECT_FALSE(created->error_message);
    // value() unwraps the query's result; what remains is an optional that is empty when there is
    // no such row.
    auto row = db::TunnelRepository::get(id).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->server_url, server.url());
    EXPECT_EQ(row->domain_id, "dom-1");
    EXPECT_TRUE(row->enabled);
    EXPECT_EQ(row->created_at, created->created_at);

    auto conn = server.wait_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->target, "/ws/connect?subdomain=" + created->subdomain);
    // An open socket is not enough: the tunnel stays in connecting until the server's connected
    // frame arrives. The test holds that frame back to check that a replay is refused in between.
    ASSERT_TRUE(wait_state(id, TunnelState::connecting));
    EXPECT_FALSE(run(manager->is_tunnel_connected(id)));
    auto early = run(manager->replay_request(id, "GET", "/echo", {}, std::nullopt));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "Tunnel is not connected");

    conn->send_connected("https://" + created->subdomain + ".pondwisp.dev");
    ASSERT_TRUE(events->wait(id, "connected(https://" + created->subdomain + ".pondwisp.dev)"));
    ASSERT_TRUE(wait_state(id, TunnelState::connected));
    EXPECT_EQ(info(id)->public_url, "https://" + created->subdomain + ".pondwisp.dev");
    EXPECT_TRUE(run(manager->is_tunnel_connected(id)));

    // Bodies travel base64-encoded in both directions, so the echoed body equals the encoded text
    // that was sent.
    conn->send_request("q1", "POST", "/echo/in", {{"Content-Type", "text/plain"}}, base64_encode(std::string("ping")));
    auto resp = conn->next_json();
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)["body"], base64_encode(std::string("ping")));

    // Counted before the replay, so an unchanged count afterwards shows that the replay went
    // straight to the local server and sent no frame through the tunnel.
    const auto frames = conn->received_count();
    auto replay = run(manager->replay_request(id, "GET", "/empty", {}, std::nullopt));
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 204);
    EXPECT_FALSE(replay->body);
    EXPECT_EQ(conn->received_count(), frames);

    auto listed = run(manager->list_tunnels()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], *info(id));
    EXPECT_EQ(run(manager->get_tunnels_for_domain("dom-1")).value().size(), 1u);

    // Disconnecting clears the live view before the call returns and marks the row as not enabled,
    // but keeps the row. Only the delete further down removes it.
    ASSERT_TRUE(run(manager->disconnect_tunnel(id)));
    EXPECT_EQ(info(id)->state, TunnelState::disconnected);
    EXPECT_FALSE(info(id)->public_url);
    EXPECT_FALSE(db::TunnelRepository::get(id).value()->enabled);
    EXPECT_FALSE(run(manager->is_tunnel_connected(id)));
    ASSERT_TRUE(conn->wait_ended());
    EXPECT_TRUE(conn->got_close_frame());
    // The end of the connection and the user's request are reported as two events. Both are
    // awaited before the list is copied, otherwise the count below could be taken too early.
    ASSERT_TRUE(events->wait(id, "stateChanged(disconnected,Connection closed)"));
    ASSERT_TRUE(events->wait(id, "disconnected(User requested disconnect)"));

    auto all = events->of(id);
    // Five events up to the traffic, plus the two closing ones. The two traffic entries belong to
    // the relayed request and the replay. Only the first five are compared in order, which leaves
    // the order of the closing pair open.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
              (std::vector<std::string>{"stateChanged(connecting,null)", "stateChanged(connected,null)",
                                        "connected(https://" + created->subdomain + ".pondwisp.dev)", "trafficEntry",
                                        "trafficEntry"}));

    ASSERT_TRUE(run(manager->delete_tunnel(id)));
    EXPECT_FALSE(info(id));
    EXPECT_TRUE(run(manager->list_tunnels()).value().empty());
    EXPECT_FALSE(db::TunnelRepository::get(id).value());
}

// With an id that has no row, connecting and replaying fail, while disconnecting and deleting
// succeed because there is nothing left to do. The replay's message differs from the one for a
// known tunnel that is still connecting.
TEST_F(TunnelManagerTest, UnknownIdsAndTheEventReceiver) {
    auto c = run(manager->connect_tunnel("nope", "127.0.0.1", target.port()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "Tunnel not found");
    // The short wait shows that the failed connect opened no connection.
    EXPECT_EQ(server.wait_connection(100ms), nullptr);
    EXPECT_TRUE(run(manager->disconnect_tunnel("nope")));
    EXPECT_TRUE(run(manager->delete_tunnel("nope")));
    auto r = run(manager->replay_request("nope", "GET", "/", {}, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Tunnel not found or not connected");
    EXPECT_FALSE(run(manager->is_tunnel_connected("nope")));
    EXPECT_FALSE(info("nope"));
    // The receiver can be taken once, and SetUp has already done so.
    EXPECT_FALSE(run(manager->take_event_receiver()).has_value());
    EXPECT_EQ(manager->server_url(), server.url());
}

// Connects a stored row twice without a disconnect in between. The second connect has to close the
// first client's socket properly and open a new one to the same stored address.
TEST_F(TunnelManagerTest, ReconnectStopsTheOldClientAndUsesTheStoredUrl) {
    LogCapture logs(pw::log_targets::kTunnelManager);
    // A row stored in an earlier run, for another server.
    TestTunnelServer other{TestCa::server_context(ca.issue("localhost"))};
    // The row starts as not enabled and names another server than the manager's own, so the checks
    // below can tell the stored values from the defaults.
    TunnelRecord row{"11111111-2222-4333-8444-555555555555", "dom-2", "old-abc123", other.url(), std::nullopt, false,
                     "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(db::TunnelRepository::create(row));

    ASSERT_TRUE(run(manager->connect_tunnel(row.id, "127.0.0.1", target.port())));
    auto i = info(row.id);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->created_at, row.created_at);
    // Connecting switches the stored flag from false to true.
    EXPECT_TRUE(db::TunnelRepository::get(row.id).value()->enabled);
    auto first = other.wait_connection();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->target, "/ws/connect?subdomain=old-abc123");
    // The manager's own server sees nothing: the URL in the row decides where the client connects.
    EXPECT_EQ(server.wait_connection(100ms), nullptr);
    first->send_connected("https://old.example");
    ASSERT_TRUE(wait_state(row.id, TunnelState::connected));

    ASSERT_TRUE(run(manager->connect_tunnel(row.id, "127.0.0.1", target.port())));
    EXPECT_TRUE(logs.contains("INFO Resetting existing tunnel client for " + row.id));
    ASSERT_TRUE(first->wait_ended());
    EXPECT_TRUE(first->got_close_frame());
    auto second = other.wait_connection();
    ASSERT_TRUE(second);
    // Replacing a client reports the same event as a disconnect asked for by the user.
    ASSERT_TRUE(events->wait(row.id, "disconnected(User requested disconnect)"));
    // The info keeps the old URL until the new connection's events replace it.
    second->send_connected("https://new.example");
    ASSERT_TRUE(events->wait(row.id, "connected(https://new.example)"));

    ASSERT_TRUE(run(manager->disconnect_tunnel(row.id)));
    ASSERT_TRUE(second->wait_ended());
}

// The old client is stuck in a write that cannot finish, so its socket cannot be closed by waiting
// for that write. The replacement must still close it before the new client connects.
TEST_F(TunnelManagerTest, AReplacedClientsStalledSocketIsClosedBeforeItsSuccessorConnects) {
    HostileTunnelServer hostile;
    RawLocalTarget local;
    // 16u << 20 is 16,777,216 bytes, far more than the socket buffers take while the server is not
    // reading.
    local.set_answer(RawLocalTarget::ok_answer(std::string(16u << 20, 'x')));
    TunnelRecord row{"33333333-2222-4333-8444-555555555555", "dom-6", "stall-abc123", hostile.url(), std::nullopt,
                     false, "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(db::TunnelRepository::create(row));

    ASSERT_TRUE(run(manager->connect_tunnel(row.id, "127.0.0.1", local.port())));
    auto first = hostile.wait_connection();
    ASSERT_TRUE(first);
    first->send_connected("https://stall.example");
    ASSERT_TRUE(events->wait(row.id, "connected(https://stall.example)"));
    // The server stops reading while the client writes an answer bigger than the socket holds.
    first->set_reading(false);
    first->send_request("big", "GET", "/big");
    // Once the local server has the request, its huge answer is on the way into the tunnel;
    // replacing the client earlier would not test the stalled write.
    ASSERT_TRUE(local.wait_requests(1, 20s));

    ASSERT_TRUE(run(manager->connect_tunnel(row.id, "127.0.0.1", local.port())));
    auto second = hostile.wait_connection();
    ASSERT_TRUE(second);
    // Counted at the moment the second connection was accepted, so it proves the order of close
    // and connect, which a check made later could not.
    EXPECT_EQ(second->earlier_open_at_accept, 0);
    EXPECT_TRUE(first->wait_peer_closed());
    EXPECT_EQ(hostile.accepted(), 2);
    // Two connects make exactly two connections; the extra wait would show a third one.
    EXPECT_EQ(hostile.wait_connection(100ms), nullptr);

    ASSERT_TRUE(run(manager->disconnect_tunnel(row.id)));
    EXPECT_TRUE(second->wait_peer_closed());
}

TEST_F(TunnelManagerTest, AReplacedClientNoLongerMovesTheLiveView) {
    // The old client is busy with a slow local request when it is replaced: its socket is closed
    // at once, but its last events (the request's entry, its end) come after the new connection
    // is up.
    TunnelOptions slow = options;
    // Long enough to replace the client while its request is pending, and short enough for the
    // late events to arrive within the default 5 s of wait().
    slow.http_timeout = 400ms;
    auto mgr = TunnelManager::create(pool.executor(), server.url(), slow);
    ManagerEvents evs(pool.executor(), *pool.run(mgr->take_event_receiver()));
    auto created = pool.run(mgr->create_tunnel("dom-7", "late.localhost", "127.0.0.1", target.port()));
    ASSERT_TRUE(created);
    const std::string id = created->id;
    auto first = server.wait_connection();
    ASSERT_TRUE(first);
    first->send_connected("https://first.example");
    ASSERT_TRUE(evs.wait(id, "connected(https://first.example)"));
    first->send_request("slow", "GET", "/silent");
    // The replacement must find the old client in the middle of a local request, so the test first
    // waits until that request has arrived.
    ASSERT_TRUE(target.wait_requests(1));

    ASSERT_TRUE(pool.run(mgr->connect_tunnel(id, "127.0.0.1", target.port())));
    ASSERT_TRUE(first->wait_ended());
    auto second = server.wait_connection();
    ASSERT_TRUE(second);
    second->send_connected("https://second.example");
    ASSERT_TRUE(evs.wait(id, "connected(https://second.example)"));
    // The old connection's request times out locally; its entry and its end come late.
    ASSERT_TRUE(evs.wait(id, "trafficEntry"));
    // Both events must come from the old client: no request was sent over the second connection,
    // and that connection is still open. Only after they have arrived does the view below prove
    // that they were ignored.
    ASSERT_TRUE(evs.wait(id, "stateChanged(disconnected,Connection closed)"));
    auto live = pool.run(mgr->get_tunnel(id));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->state, TunnelState::connected);
    EXPECT_EQ(live->public_url, "https://second.example");
    EXPECT_FALSE(live->error_message);
    EXPECT_TRUE(pool.run(mgr->is_tunnel_connected(id)));

    // The current client's own end still shows.
    second->close();
    ASSERT_TRUE(second->wait_ended());
    // The result is not used; the expectation that follows reads the state again and reports a
    // failure.
    pw::testing::eventually([&] { return pool.run(mgr->get_tunnel(id))->state == TunnelState::disconnected; }, 5s);
    EXPECT_EQ(pool.run(mgr->get_tunnel(id))->state, TunnelState::disconnected);
    ASSERT_TRUE(pool.run(mgr->delete_tunnel(id)));
}

// Mixes two rows that exist only in the database with one tunnel created through the manager. The
// list leaves out the row with the webhook domain, but a query for that exact domain finds it.
TEST_F(TunnelManagerTest, ListingMergesRowsWithLiveViews) {
    ASSERT_TRUE(db::TunnelRepository::create(
        {"aaaaaaaa-0000-4000-8000-000000000001", "dom-3", "s-1", "wss://x", std::nullopt, true, "2026-01-02T00:00:00+00:00"}));
    ASSERT_TRUE(db::TunnelRepository::create({"aaaaaaaa-0000-4000-8000-000000000002", "webhook:wh-abc123", "wh-abc123",
                                              "wss://x", std::nullopt, true, "2026-01-03T00:00:00+00:00"}));
    auto created = run(manager->create_tunnel("dom-3", "b.localhost", "127.0.0.1", target.port()));
    ASSERT_TRUE(created);
    auto listed = run(manager->list_tunnels()).value();
    ASSERT_EQ(listed.size(), 2u);
    // The created tunnel carries the current time, so this order relies on a clock later than the
    // stored row's date of 2026-01-02.
    EXPECT_EQ(listed[0].id, created->id);  // newest first
    EXPECT_EQ(listed[1].id, "aaaaaaaa-0000-4000-8000-000000000001");
    // The row is marked enabled, yet without a client in this manager it is listed as disconnected
    // and has no URL.
    EXPECT_EQ(listed[1].state, TunnelState::disconnected);
    EXPECT_FALSE(listed[1].public_url);
    auto webhook = run(manager->get_tunnels_for_domain("webhook:wh-abc123")).value();
    ASSERT_EQ(webhook.size(), 1u);
    EXPECT_EQ(webhook[0].subdomain, "wh-abc123");
}

TEST_F(TunnelManagerTest, WebhookTunnelWaitsForItsUrl) {
    // The server confirms: the wait ends early with the URL, well before its 50 s of passes.
    TunnelOptions patient = options;
    patient.webhook_wait_interval = 1s;
    auto mgr = TunnelManager::create(pool.executor(), server.url(), patient);
    // run() blocks the test thread until the webhook tunnel has its answer, so the server's side
    // must act from another thread.
    std::thread confirm([&] {
        if (auto c = server.wait_connection()) c->send_connected("https://wh-aaaaaa.pondwisp.dev");
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(mgr->create_webhook_tunnel("wh-aaaaaa", "127.0.0.1", target.port()));
    // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    confirm.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->public_url, "https://wh-aaaaaa.pondwisp.dev");
    EXPECT_EQ(r->domain_id, "webhook:wh-aaaaaa");
    EXPECT_EQ(r->subdomain, "wh-aaaaaa");
    // Half of the full 50 s wait, which leaves room for a slow machine and still proves that the
    // wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
    EXPECT_TRUE(run(mgr->list_tunnels()).value().empty());
}

// The server accepts but does not confirm. After 50 passes of 20 ms, at least one second, the call
// still succeeds and returns the tunnel as connecting without a URL.
TEST_F(TunnelManagerTest, WebhookTunnelWaitRunsAllPassesWithoutUrl) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(manager->create_webhook_tunnel("wh-bbbbbb", "127.0.0.1", target.port()));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r);
    EXPECT_GE(took, 50 * 20ms);
    EXPECT_EQ(r->state, TunnelState::connecting);
    EXPECT_FALSE(r->public_url);
    ASSERT_TRUE(server.wait_connection());
}

TEST_F(TunnelManagerTest, WebhookTunnelWaitStopsEarlyOnError) {
    // The server refuses: the wait ends early with the error, well before its 50 s of passes.
    TunnelOptions patient = options;
    patient.webhook_wait_interval = 1s;
    auto mgr = TunnelManager::create(pool.executor(), server.url(), patient);
    std::thread refuse([&] {
        if (auto c = server.wait_connection()) c->send_error("subdomain taken");
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(mgr->create_webhook_tunnel("wh-cccccc", "127.0.0.1", target.port()));
    refuse.join();
    // A refusal by the server is not a failed call: the result holds a tunnel whose state and
    // message carry the error.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, TunnelState::error);
    EXPECT_EQ(r->error_message, "subdomain taken");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
}

// A disconnect must wait for a replay that is running. Both are started as futures so that the
// test can watch them pending side by side.
TEST_F(TunnelManagerTest, ReplayHoldsOffDisconnect) {
    // Held in an optional so that the test can destroy this local server halfway and thereby break
    // off the stalled exchange.
    std::optional<LocalTarget> slow;
    slow.emplace();
    auto created = run(manager->create_tunnel("dom-4", "slow.localhost", "127.0.0.1", slow->port()));
    ASSERT_TRUE(created);
    auto conn = server.wait_connection();
    ASSERT_TRUE(conn);
    conn->send_connected("https://slow.example");
    ASSERT_TRUE(wait_state(created->id, TunnelState::connected));
    // A replay that takes its time (the head, then a stalled body until the 30 s limit would end it).
    auto replay = boost::asio::co_spawn(pool.io(), manager->replay_request(created->id, "GET", "/stall-body", {}, std::nullopt),
                                        boost::asio::use_future);
    ASSERT_TRUE(slow->wait_requests(1));
    auto disc = boost::asio::co_spawn(pool.io(), manager->disconnect_tunnel(created->id), boost::asio::use_future);
    EXPECT_EQ(disc.wait_for(200ms), std::future_status::timeout);
    // The replay is still pending as well, so it cannot have ended unnoticed while the disconnect
    // was being held.
    EXPECT_EQ(replay.wait_for(0ms), std::future_status::timeout);
    // Ending the exchange lets the disconnect go on.
    slow.reset();
    // Only the end of the replay matters here; its result is not looked at, because the exchange
    // was cut off.
    ASSERT_EQ(replay.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(disc.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(disc.get());
}

// Starts two connects for the same row at once, three times over. If one client overwrote another
// in the manager's records without being stopped, the final disconnect could not reach it and its
// connection would stay open.
TEST_F(TunnelManagerTest, OverlappingConnectsLeaveNoClientRunningUnregistered) {
    TunnelRecord row{"22222222-2222-4333-8444-555555555555", "dom-5", "race-abc123", server.url(), std::nullopt, true,
                     "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(db::TunnelRepository::create(row));
    for (int round = 0; round < 3; ++round) {
        auto a = boost::asio::co_spawn(pool.io(), manager->connect_tunnel(row.id, "127.0.0.1", target.port()),
                                       boost::asio::use_future);
        auto b = boost::asio::co_spawn(pool.io(), manager->connect_tunnel(row.id, "127.0.0.1", target.port()),
                                       boost::asio::use_future);
        ASSERT_TRUE(a.get());
        ASSERT_TRUE(b.get());
    }
    // The client left registered connects (replaced ones may have got as far before they were
    // stopped, or not).
    auto first = server.wait_connection();
    ASSERT_TRUE(first);
    // Stops the one client that is still registered. Connections of replaced clients must end
    // without help from this call.
    ASSERT_TRUE(run(manager->disconnect_tunnel(row.id)));
    // Every connection the server saw ends: none is left publishing the local server.
    int seen = 1;
    EXPECT_TRUE(first->wait_ended());
    // Goes through the remaining connections until 300 ms pass without another one. Their number
    // depends on timing, so only their end is checked.
    while (auto c = server.wait_connection(300ms)) {
        ++seen;
        EXPECT_TRUE(c->wait_ended()) << "connection " << seen;
    }
    EXPECT_GE(seen, 1);
}

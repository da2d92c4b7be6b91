/*
 * Keeps a tunnel's database row, its running TunnelClient in clients_ and its live view in infos_
 * in step. Creating or connecting a tunnel leads to start_client, which numbers the client, makes
 * it the owner of the view and spawns a tracker for its events. The tracker applies the owner's
 * events to the view and sends them on to the manager's one channel. Where both locks are held,
 * clients_ is taken before infos_; nesting them the other way round could deadlock.
 */
#include "tunnel/tunnel_manager.hpp"

#include <boost/asio/steady_timer.hpp>

#include "db/repositories.hpp"
#include "support/awaitable.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/overloaded.hpp"
#include "support/spawn.hpp"
#include "support/time.hpp"
#include "support/tls_client.hpp"
#include "tunnel/tunnel_subdomain.hpp"

namespace pw {

namespace asio = boost::asio;

namespace {

spdlog::logger& log() { return logger(log_targets::kTunnelManager); }


TunnelInfo info_from_row(const TunnelRecord& r, TunnelState state) {
    return TunnelInfo{r.id, r.domain_id, r.subdomain, std::nullopt, state, std::nullopt, r.created_at};
}

// Sets just the fields an event speaks for: Disconnected and Error leave public_url as it was, and
// TrafficEntry changes nothing here, it only travels on through the channel.
void apply_event(TunnelInfo& info, const TunnelEvent& ev) {
    std::visit(overloaded{
                   [&](const tunnel_event::StateChanged& e) {
                       // "connected" comes with its address in the Connected event that follows.
                       if (e.state != TunnelState::connected) info.state = e.state;
                       info.error_message = e.message;
                   },
                   [&](const tunnel_event::Connected& e) {
                       info.state = TunnelState::connected;
                       info.public_url = e.public_url;
                       info.error_message.reset();
                   },
                   [&](const tunnel_event::Disconnected& e) {
                       info.state = TunnelState::disconnected;
                       info.error_message = e.reason;
                   },
                   [&](const tunnel_event::Error& e) {
                       info.state = TunnelState::error;
                       info.error_message = e.message;
                   },
                   [](const tunnel_event::TrafficEntry&) {},
               },
               ev);
}

// Runs once per client until recv yields nothing more. It owns or shares all it uses, so it never
// touches the TunnelManager itself. The lock type is a template parameter because InfoMap is
// private to TunnelManager and can't be named here.
template <class InfoLock>
asio::awaitable<void> track_tunnel_events(std::string tunnel_id, std::uint64_t client, Receiver<TunnelEvent> rx,
                                          std::shared_ptr<InfoLock> infos, Sender<TunnelManagerEvent> tx) {
    try {
        while (auto ev = co_await rx.recv()) {
            {
                auto g = co_await infos->write();
                // Once client 2 has replaced client 1, the owner is 2, so a late Disconnected from
                // client 1 leaves the view alone. A deleted tunnel has no view to change.
                if (auto it = g->find(tunnel_id); it != g->end() && it->second.owner == client)
                    apply_event(it->second.info, *ev);
            }
            // Moved out only after apply_event has read it. The write lock has ended with the
            // block above, so a waiting send doesn't hold up users of infos.
            TunnelManagerEvent pair{tunnel_id, std::move(*ev)};
            (void)co_await tx.send(std::move(pair));  // a dropped receiver discards it
        }
    } catch (const std::exception& e) {
        log().error("Tunnel event tracking failed: {}", log_safe(e.what()));
    }
}

// Takes a registered client out of the map and stops it, the map still locked by the caller.
asio::awaitable<void> reset_client(std::map<std::string, std::shared_ptr<TunnelClient>>& clients,
                                   const std::string& id) {
    auto it = clients.find(id);
    if (it == clients.end()) co_return;
    auto old = std::move(it->second);
    clients.erase(it);
    log().info("Resetting existing tunnel client for {}", log_safe(id));
    co_await old->disconnect();
}

}  // namespace

TunnelManager::TunnelManager(asio::any_io_executor executor, std::string server_url, TunnelOptions options)
    : TunnelManager(std::move(executor), std::move(server_url), options,
                    make_channel<TunnelManagerEvent>(options.manager_capacity)) {}

// The public constructor delegates here because one make_channel call returns both ends, which go
// into two separate members.
TunnelManager::TunnelManager(asio::any_io_executor executor, std::string server_url, TunnelOptions options,
                             std::pair<Sender<TunnelManagerEvent>, Receiver<TunnelManagerEvent>> channel)
    : executor_(std::move(executor)),
      server_url_(std::move(server_url)),
      options_(std::move(options)),
      clients_(std::make_shared<RwLock<ClientMap>>()),
      infos_(std::make_shared<RwLock<InfoMap>>()),
      event_sender_(std::move(channel.first)),
      event_receiver_(std::move(channel.second)) {
    if (!options_.tls) options_.tls = make_system_tls_context(log_targets::kTunnelClient);
}

std::shared_ptr<TunnelManager> TunnelManager::create(asio::any_io_executor executor, std::string server_url,
                                                     TunnelOptions options) {
    return std::make_shared<TunnelManager>(std::move(executor), std::move(server_url), std::move(options));
}

// The view gets its new owner, then the tracker starts, and only then does the client connect, so
// its first events already count. The returned number doesn't tell whether the connection
// succeeded; that shows in the view and the events.
asio::awaitable<std::uint64_t> TunnelManager::start_client(TunnelConfig config) {
    // Numbers start at 1, so the owner 0 written by add_tunnel and connect_tunnel matches no
    // client.
    const std::uint64_t number = ++last_client_;
    const std::string id = config.tunnel_id;
    {
        auto g = co_await infos_->write();
        // Claims an existing view but creates none, so callers must put one in place first.
        if (auto it = g->find(id); it != g->end()) it->second.owner = number;
    }
    auto [tx, rx] = make_channel<TunnelEvent>(options_.event_capacity);
    spawn_task(executor_, track_tunnel_events(id, number, std::move(rx), infos_, event_sender_), log(),
               "Tunnel event tracker");
    auto client = std::make_shared<TunnelClient>(executor_, std::move(config), std::move(tx), options_);
    // Held from the reset to the emplace, so no other start for the same id can register a client
    // in between.
    auto g = co_await clients_->write();
    // A client already registered is stopped (its socket closed) before the new one connects,
    // never left running unregistered.
    co_await reset_client(*g, id);
    co_await client->connect();
    // emplace would keep an entry that is already there; reset_client has made sure the id is
    // free.
    g->emplace(id, std::move(client));
    co_return number;
}

// A failed insert returns before a view or client exists. The result is the view from before the
// start, so its state is disconnected even if the client connects at once.
asio::awaitable<Result<TunnelInfo>> TunnelManager::add_tunnel(const TunnelRecord& row, std::string local_host,
                                                              std::uint16_t local_port) {
    if (auto r = db::TunnelRepository::create(row); !r) co_return std::unexpected(r.error());
    TunnelInfo info = info_from_row(row, TunnelState::disconnected);
    {
        auto g = co_await infos_->write();
        (*g)[info.id] = LiveView{info, 0};
    }
    TunnelConfig cfg{row.id, server_url_ + "/ws/connect", row.subdomain, std::move(local_host), local_port};
    co_await start_client(std::move(cfg));
    co_return info;
}

asio::awaitable<Result<TunnelInfo>> TunnelManager::create_tunnel(std::string domain_id, std::string domain_name,
                                                                 std::string local_host, std::uint16_t local_port) {
    TunnelRecord row{new_uuid_v4(), std::move(domain_id), generate_subdomain(domain_name), server_url_, std::nullopt,
                     true, now_rfc3339()};
    // add_tunnel holds row by reference; awaiting it here keeps the row alive until it finishes.
    co_return co_await add_tunnel(row, std::move(local_host), local_port);
}

// Works from the stored row, so a tunnel without a live view can be started too. The enabled flag
// is written last, and the outcome of that write is what the caller gets.
asio::awaitable<Result<void>> TunnelManager::connect_tunnel(std::string tunnel_id, std::string local_host,
                                                            std::uint16_t local_port) {
    auto row = db::TunnelRepository::get(tunnel_id);
    if (!row) co_return std::unexpected(row.error());
    if (!*row) co_return fail("Tunnel not found");
    const TunnelRecord rec = **row;
    {
        auto g = co_await clients_->write();
        // start_client resets again under its own lock, which covers a client registered between
        // the two.
        co_await reset_client(*g, tunnel_id);
    }
    // "connecting" before the client starts, so that its first events are never overwritten;
    // owned by nobody until then, so that the stopped client's last ones are dropped.
    {
        auto g = co_await infos_->write();
        if (auto it = g->find(tunnel_id); it != g->end()) {
            it->second.info.state = TunnelState::connecting;
            it->second.owner = 0;
        } else
            g->emplace(tunnel_id, LiveView{info_from_row(rec, TunnelState::connecting), 0});
    }
    // Takes the server stored with the row, not server_url_, so a tunnel goes back to the server
    // it was created for.
    TunnelConfig cfg{rec.id, rec.server_url + "/ws/connect", rec.subdomain, std::move(local_host), local_port};
    co_await start_client(std::move(cfg));
    co_return db::TunnelRepository::update_enabled(tunnel_id, true);
}

// The client is taken out under the lock but stopped after its release, so a slow disconnect
// doesn't block other tunnels. Without a registered client the view and the flag are still
// updated.
asio::awaitable<Result<void>> TunnelManager::disconnect_tunnel(std::string tunnel_id) {
    std::shared_ptr<TunnelClient> client;
    {
        auto g = co_await clients_->write();
        if (auto it = g->find(tunnel_id); it != g->end()) {
            client = std::move(it->second);
            g->erase(it);
        }
    }
    if (client) co_await client->disconnect();
    {
        auto g = co_await infos_->write();
        if (auto it = g->find(tunnel_id); it != g->end()) {
            it->second.info.state = TunnelState::disconnected;
            // Cleared here because apply_event leaves the address in place on a disconnect.
            it->second.info.public_url.reset();
        }
    }
    co_return db::TunnelRepository::update_enabled(tunnel_id, false);
}

// If storing the flag fails in disconnect_tunnel, the view and the row both stay. Events arriving
// after the erase find no view but are still sent on.
asio::awaitable<Result<void>> TunnelManager::delete_tunnel(std::string tunnel_id) {
    if (auto r = co_await disconnect_tunnel(tunnel_id); !r) co_return r;
    {
        auto g = co_await infos_->write();
        g->erase(tunnel_id);
    }
    co_return db::TunnelRepository::remove(tunnel_id);
}

asio::awaitable<Result<TunnelInfo>> TunnelManager::create_webhook_tunnel(std::string webhook_id,
                                                                         std::string local_host,
                                                                         std::uint16_t local_port) {
    // The webhook id serves as the subdomain, and the prefix marks the row for merge_rows: id abc
    // gives domain_id webhook:abc.
    TunnelRecord row{new_uuid_v4(), "webhook:" + webhook_id, webhook_id, server_url_, std::nullopt, true,
                     now_rfc3339()};
    auto added = co_await add_tunnel(row, std::move(local_host), local_port);
    if (!added) co_return added;
    const TunnelInfo info = std::move(*added);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Each pass sleeps first, then looks. The read lock ends with the pass, so the tracker can
    // write during the next sleep. 50 passes of 100 ms give about 5 s.
    for (int pass = 0; pass < options_.webhook_wait_passes; ++pass) {
        timer.expires_after(options_.webhook_wait_interval);
        (void)co_await timer.async_wait(tuple_awaitable);
        auto g = co_await infos_->read();
        if (auto it = g->find(info.id); it != g->end())
            if (it->second.info.public_url || it->second.info.state == TunnelState::error) co_return it->second.info;
    }
    // Running out of passes is no error: the caller gets the latest view, or the first snapshot if
    // the tunnel was deleted meanwhile.
    auto g = co_await infos_->read();
    if (auto it = g->find(info.id); it != g->end()) co_return it->second.info;
    co_return info;
}

// Keeps the order of the rows and prefers the live view, which has the current state and URL; a
// row without one is reported as disconnected.
asio::awaitable<Result<std::vector<TunnelInfo>>> TunnelManager::merge_rows(Result<std::vector<TunnelRecord>> rows,
                                                                           bool skip_webhooks) {
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<TunnelInfo> out;
    auto g = co_await infos_->read();
    for (const auto& r : *rows) {
        if (skip_webhooks && r.domain_id.starts_with("webhook:")) continue;
        if (auto it = g->find(r.id); it != g->end())
            out.push_back(it->second.info);
        else
            out.push_back(info_from_row(r, TunnelState::disconnected));
    }
    co_return out;
}

asio::awaitable<Result<std::vector<TunnelInfo>>> TunnelManager::list_tunnels() {
    auto rows = db::TunnelRepository::get_all();
    co_return co_await merge_rows(std::move(rows), true);
}

asio::awaitable<Result<std::vector<TunnelInfo>>> TunnelManager::get_tunnels_for_domain(std::string domain_id) {
    auto rows = db::TunnelRepository::get_by_domain(domain_id);
    co_return co_await merge_rows(std::move(rows), false);
}

// Looks at live views only, so a tunnel that exists just as a stored row gives nullopt.
asio::awaitable<std::optional<TunnelInfo>> TunnelManager::get_tunnel(std::string tunnel_id) {
    auto g = co_await infos_->read();
    if (auto it = g->find(tunnel_id); it != g->end()) co_return it->second.info;
    co_return std::nullopt;
}

asio::awaitable<bool> TunnelManager::is_tunnel_connected(std::string tunnel_id) {
    // The client is checked as well because disconnect_tunnel removes it before updating the view,
    // which may still say connected in that gap.
    auto c = co_await clients_->read();
    if (!c->contains(tunnel_id)) co_return false;
    auto i = co_await infos_->read();
    auto it = i->find(tunnel_id);
    co_return it != i->end() && it->second.info.state == TunnelState::connected;
}

asio::awaitable<Result<ReplayResponse>> TunnelManager::replay_request(std::string tunnel_id, std::string method,
                                                                      std::string path, HeaderMap headers,
                                                                      std::optional<std::string> body) {
    // Held until the replay finishes, so the client can't leave the map halfway; starts and
    // disconnects wait that long. The state is asked of the client itself, as the view can lag
    // behind by events still in the channel.
    auto g = co_await clients_->read();
    auto it = g->find(tunnel_id);
    if (it == g->end()) co_return fail("Tunnel not found or not connected");
    if (co_await it->second->state() != TunnelState::connected) co_return fail("Tunnel is not connected");
    log().info("Replaying request directly via TunnelClient: {} {}", log_safe(method), log_safe(path));
    auto resp = co_await it->second->replay_request(std::move(method), std::move(path), std::move(headers),
                                                    std::move(body));
    co_return resp;
}

asio::awaitable<std::optional<Receiver<TunnelManagerEvent>>> TunnelManager::take_event_receiver() {
    auto g = co_await event_receiver_.write();
    std::optional<Receiver<TunnelManagerEvent>> out = std::move(*g);
    // A moved-from optional still holds a value, so without the reset the next call would hand out
    // an emptied receiver instead of nullopt.
    g->reset();
    co_return out;
}

}  // namespace pw

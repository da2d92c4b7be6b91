#pragma once
// The registry of tunnels: stored rows, running clients and live views kept in step, and
// every tunnel's events carried to one channel for the event pump.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/tunnel_record.hpp"
#include "tunnel/tunnel_client.hpp"
#include "tunnel/tunnel_types.hpp"
#include "support/async_lock.hpp"
#include "support/channel.hpp"
#include "support/error.hpp"

namespace pw {

// The tunnel server of production builds.
inline constexpr std::string_view kTunnelServerUrl = "wss://tunnel.pondwisp.dev";

using TunnelManagerEvent = std::pair<std::string, TunnelEvent>;  // (tunnel id, event)

class TunnelManager {
public:
    TunnelManager(boost::asio::any_io_executor executor, std::string server_url, TunnelOptions options = {});
    static std::shared_ptr<TunnelManager> create(boost::asio::any_io_executor executor, std::string server_url,
                                                 TunnelOptions options = {});
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;

    const std::string& server_url() const { return server_url_; }

    boost::asio::awaitable<Result<TunnelInfo>> create_tunnel(std::string domain_id, std::string domain_name,
                                                             std::string local_host, std::uint16_t local_port);
    boost::asio::awaitable<Result<void>> connect_tunnel(std::string tunnel_id, std::string local_host,
                                                        std::uint16_t local_port);
    boost::asio::awaitable<Result<void>> disconnect_tunnel(std::string tunnel_id);
    boost::asio::awaitable<Result<void>> delete_tunnel(std::string tunnel_id);
    // Waits up to the configured passes (50 x 100 ms) for a public URL or an error state.
    boost::asio::awaitable<Result<TunnelInfo>> create_webhook_tunnel(std::string webhook_id, std::string local_host,
                                                                     std::uint16_t local_port);
    // Newest first; webhook tunnels left out.
    boost::asio::awaitable<Result<std::vector<TunnelInfo>>> list_tunnels();
    boost::asio::awaitable<Result<std::vector<TunnelInfo>>> get_tunnels_for_domain(std::string domain_id);
    boost::asio::awaitable<std::optional<TunnelInfo>> get_tunnel(std::string tunnel_id);
    boost::asio::awaitable<bool> is_tunnel_connected(std::string tunnel_id);
    boost::asio::awaitable<Result<ReplayResponse>> replay_request(std::string tunnel_id, std::string method,
                                                                  std::string path, HeaderMap headers,
                                                                  std::optional<std::string> body);
    // The first call gets the receiver, later calls nothing.
    boost::asio::awaitable<std::optional<Receiver<TunnelManagerEvent>>> take_event_receiver();

private:
    using ClientMap = std::map<std::string, std::shared_ptr<TunnelClient>>;
    // A live view and the client whose events may move it: a client that connect_tunnel
    // replaced keeps reporting to the interface but no longer changes the view.
    struct LiveView {
        TunnelInfo info;
        std::uint64_t owner = 0;
    };
    using InfoMap = std::map<std::string, LiveView>;

    TunnelManager(boost::asio::any_io_executor executor, std::string server_url, TunnelOptions options,
                  std::pair<Sender<TunnelManagerEvent>, Receiver<TunnelManagerEvent>> channel);
    // Starts a client that owns the tunnel's live view from now on; returns its number.
    boost::asio::awaitable<std::uint64_t> start_client(TunnelConfig config);
    // Stores a new row, then gives it a live view and starts its client.
    boost::asio::awaitable<Result<TunnelInfo>> add_tunnel(const TunnelRecord& row, std::string local_host,
                                                          std::uint16_t local_port);
    boost::asio::awaitable<Result<std::vector<TunnelInfo>>> merge_rows(Result<std::vector<TunnelRecord>> rows,
                                                                       bool skip_webhooks);

    boost::asio::any_io_executor executor_;
    std::string server_url_;
    TunnelOptions options_;
    std::shared_ptr<RwLock<ClientMap>> clients_;
    std::shared_ptr<RwLock<InfoMap>> infos_;
    std::atomic<std::uint64_t> last_client_{0};
    Sender<TunnelManagerEvent> event_sender_;
    RwLock<std::optional<Receiver<TunnelManagerEvent>>> event_receiver_;
};

}  // namespace pw

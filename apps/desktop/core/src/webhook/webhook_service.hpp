#pragma once
// The webhook receiver: the map of webhook endpoints (a cache of the `webhooks` table), the
// loopback HTTP server that captures their requests, and the endpoint operations of the
// webhook commands.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/webhook_records.hpp"
#include "webhook/webhook_http.hpp"
#include "webhook/webhook_views.hpp"
#include "support/app_events.hpp"
#include "support/async_lock.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace pw {

struct WebhookServiceConfig {
    std::uint16_t port = 19999;  // 0 picks a free port (tests)
    webhook_http::Limits limits;
};

// The automatic answer settings of an endpoint.
struct AutoResponse {
    std::uint16_t status = 200;
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    std::optional<std::string> body = std::string(R"({"received":true})");
};

using WebhookMap = std::unordered_map<std::string, WebhookRecord>;
using SharedWebhookMap = std::shared_ptr<RwLock<WebhookMap>>;

// What the receiver needs of the desktop shell.
struct WebhookShell {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<Notifier> notifier;
};

class WebhookService {
public:
    explicit WebhookService(WebhookServiceConfig config = {});
    ~WebhookService();
    WebhookService(const WebhookService&) = delete;
    WebhookService& operator=(const WebhookService&) = delete;

    // The receiver's port: the configured one, or the one bound once the handler runs.
    std::uint16_t port() const;
    const SharedWebhookMap& webhook_map() const { return webhook_map_; }

    // Binds 127.0.0.1:<port> and starts serving; the error is the bind failure.
    Result<void> start_handler(const boost::asio::any_io_executor& ex, WebhookShell shell);
    // Closes the listener (tests; the application never stops the receiver).
    void stop_handler();

    boost::asio::awaitable<Result<void>> load_webhooks() const;
    boost::asio::awaitable<Result<std::optional<WebhookInfo>>> get_webhook(std::string id) const;
    boost::asio::awaitable<Result<WebhookInfo>> create_webhook(std::optional<std::string> name,
                                                               std::optional<AutoResponse> auto_response) const;
    boost::asio::awaitable<Result<WebhookInfo>> update_webhook(std::string id, std::optional<std::string> name,
                                                               std::optional<AutoResponse> auto_response) const;
    // Returns the tunnel id the row had.
    boost::asio::awaitable<Result<std::optional<std::string>>> delete_webhook(std::string id) const;
    // The link to the webhook's tunnel (tunnel id and public URL), set or cleared together in
    // the cached copy and the stored row, under the map's write lock. A webhook that is not
    // cached has its stored row written (and cached); an id without row changes nothing.
    boost::asio::awaitable<Result<void>> set_tunnel_info(std::string id, std::string tunnel_id,
                                                         std::string public_url) const;
    boost::asio::awaitable<Result<void>> clear_tunnel_info(std::string id) const;

private:
    boost::asio::awaitable<Result<void>> write_link(std::string id, std::optional<std::string> tunnel_id,
                                                    std::optional<std::string> public_url) const;

    SharedWebhookMap webhook_map_;
    WebhookServiceConfig config_;
    std::shared_ptr<webhook_http::Server> server_;
};

// Parses a stored headers text as a JSON object of text values; anything else is none.
std::optional<std::map<std::string, std::string>> parse_header_object(const std::optional<std::string>& text);

}  // namespace pw

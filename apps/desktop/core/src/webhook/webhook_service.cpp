/*
 * Captures the requests sent to webhook endpoints and keeps the endpoints' rows and their cached
 * copies in step. A request is routed, matched to its endpoint through the shared map or else the
 * database, stored, announced, and then answered from the endpoint's settings. The service and its
 * HTTP handler share one map behind an asynchronous read-write lock. Creating, updating and
 * deleting write the database first and the map after it, while tunnel links are written with the
 * map locked throughout. Loading the map up front saves reads but is not required, since a miss
 * falls back to the stored row.
 */
#include "webhook/webhook_service.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "support/app_flags.hpp"
#include "db/database_worker.hpp"
#include "db/repositories.hpp"
#include "webhook/webhook_capture_store.hpp"
#include "webhook/webhook_http.hpp"
#include "webhook/webhook_routes.hpp"
#include "support/http_head_rules.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace asio = boost::asio;

namespace pw {
namespace {

auto& log() { return pw::logger(log_targets::kWebhookService); }

constexpr std::uint32_t kKeptRequests = 100;
constexpr std::size_t kNotificationBodyChars = 240;

// Held by the handler through a shared_ptr and handed to each request, so it outlives the service
// if a request is still running. The map is the service's own, so an endpoint change shows in the
// next lookup.
struct HandlerState {
    WebhookShell shell;
    SharedWebhookMap webhook_map;
    std::unique_ptr<CaptureStore> captures;
};

// No control characters but HTAB, no DEL.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Cuts to at most `max_chars` code points, marking a cut with an ellipsis.
std::string cut_text(std::string_view s, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a code point and are not counted, so a cut falls in
        // front of a lead byte. With a limit of 2, "aéb" reaches "b" with chars at 2 and gives
        // "aé…", while "aé" ends first and comes back whole.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) return std::string(s.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(s);
}

std::string serialize_headers(const std::map<std::string, std::string>& headers) {
    ordered_json j = ordered_json::object();
    for (auto& [k, v] : headers) j[k] = v;
    return dump_json(j);
}

webhook_http::Response automatic_answer(const WebhookRecord& hook) {
    webhook_http::Response resp;
    unsigned configured = hook.auto_response_status;
    // 1xx is not a final answer; like any other unusable value it gives 200.
    resp.status = (configured >= 200 && configured <= 999) ? configured : 200;
    // Headers text that is missing or not an object of strings is passed over; the configured
    // status and body are still sent.
    if (auto headers = parse_header_object(hook.auto_response_headers)) {
        for (auto& [n, v] : *headers) {
            // One bad pair replaces the whole answer with a 500. A CR or LF in a value would
            // otherwise end the header line early.
            if (!is_http_token(n) || !valid_header_value(v))
                return webhook_http::Response{500, {}, "Internal Server Error"};
            resp.headers.emplace_back(n, v);
        }
    }
    if (hook.auto_response_body) resp.body = *hook.auto_response_body;
    return resp;
}

// Answer for a target no route takes.
webhook_http::Response unrouted_answer(webhook_routes::RouteError e) {
    if (e == webhook_routes::RouteError::bad_request)
        return webhook_http::plain_response(400, "Invalid URL: path is not valid UTF-8");
    return webhook_http::Response{404, {}, ""};
}

// The cached endpoint, else the stored row (then cached); none when neither has the id or the
// database cannot be read.
asio::awaitable<std::optional<WebhookRecord>> find_webhook(const HandlerState& st, const std::string& id) {
    {
        // Without a writer about, no wait and no trip through the executor.
        auto g = st.webhook_map->try_read();
        // The guard is emplaced only after try_read found the lock taken; the wait suspends this
        // coroutine, not the thread.
        if (!g) g.emplace(co_await st.webhook_map->read());
        if (auto it = (*g)->find(id); it != (*g)->end()) co_return it->second;
    }
    // The read guard ended with the block above. Holding it here would keep writers out during the
    // query, and the write lock below would then wait for this coroutine's own read.
    auto row = co_await db::run(db::WebhookRepository::get, id);
    // A failed read and a missing row look the same to the caller, which answers 404 for both.
    if (!row || !*row) co_return std::nullopt;
    {
        auto g = co_await st.webhook_map->write();
        (*g)[id] = **row;
    }
    co_return std::move(**row);
}

// Names in lower case; values only when visible ASCII or tab; the last of a repeated name.
ordered_json captured_headers(const webhook_http::HeaderList& fields) {
    ordered_json headers = ordered_json::object();
    for (auto& [name, value] : fields) {
        // A skipped value leaves an earlier one of the same name in place.
        if (!is_visible_ascii(value)) continue;  // values kept in the capture
        headers[to_lower_ascii(name)] = value;
    }
    return headers;
}

// Expects the lower-case names that captured_headers makes. X-Forwarded-For wins over X-Real-IP
// and is taken whole, so a list of addresses stays a list.
std::optional<std::string> source_address(const ordered_json& headers) {
    for (const char* name : {"x-forwarded-for", "x-real-ip"})
        if (auto it = headers.find(name); it != headers.end()) return it->get<std::string>();
    return std::nullopt;
}

// The capture and its headers as an object (what its headers text holds).
struct Capture {
    WebhookRequestRecord record;
    // Kept beside the serialized text so that announce_capture can show the headers without
    // parsing them again.
    ordered_json headers;
};

Capture make_capture(const webhook_http::Request& req, const webhook_routes::Route& routed, const WebhookRecord& hook) {
    ordered_json headers = captured_headers(req.headers);
    WebhookRequestRecord rec;
    rec.id = new_uuid_v4();
    rec.webhook_id = routed.webhook_id;
    rec.timestamp = now_rfc3339();
    rec.method = req.method;
    rec.path = routed.path;
    rec.query_string = routed.query;
    rec.headers = dump_json(headers);
    // An empty body is stored as no body, which the JSON views show as null.
    if (!req.body.empty()) rec.body = std::vector<std::uint8_t>(req.body.begin(), req.body.end());
    rec.source_ip = source_address(headers);
    rec.response_status = hook.auto_response_status;
    return Capture{std::move(rec), std::move(headers)};
}

// Stores the capture and trims its webhook to the newest kept, committed before this returns;
// failures are logged, the delivery goes on.
asio::awaitable<void> store_capture(CaptureStore& store, WebhookRequestRecord rec) {
    // Insert and trim report separately, so a failed trim does not hide that the capture was
    // stored.
    CaptureOutcome outcome = co_await store.store(std::move(rec), asio::use_awaitable);
    if (!outcome.inserted) log().error("Failed to store webhook request: {}", outcome.inserted.error().message);
    if (!outcome.trimmed) log().error("Failed to cleanup old webhook requests: {}", outcome.trimmed.error().message);
}

// Exceptions from the sink end here as a log line. The caller can therefore send its next event,
// and the request still gets its answer.
void emit_event(const WebhookShell& shell, std::string_view name, const ordered_json& payload,
                std::string_view failure) {
    if (!shell.events) return;
    try {
        shell.events->emit(name, payload);
    } catch (const std::exception& e) {
        log().error("{}{}", failure, log_safe(e.what()));
    }
}

// The two live events, both with the capture's view.
void announce_capture(const WebhookShell& shell, const WebhookRequestRecord& rec, ordered_json headers) {
    if (!shell.events) return;
    ordered_json info = webhook_request_info_json(rec, std::move(headers));
    // The key exists already, so this replaces the null without moving it in the key order.
    if (!rec.body) info["bodyPreview"] = "";  // the live event shows an empty body as ""
    emit_event(shell, "webhook-request", info, "Failed to emit webhook event: ");
    // The id in the event name lets a listener follow a single endpoint.
    emit_event(shell, "webhook:" + rec.webhook_id, info, "Failed to emit webhook-specific event: ");
}

// A desktop notification while the window is in the background and notifications are on.
void notify_capture(const WebhookShell& shell, const WebhookRequestRecord& rec, const WebhookRecord& hook) {
    if (WINDOW_FOCUSED.load() || !NOTIFICATIONS_ENABLED.load() || !shell.notifier) return;
    // Reads like "POST /orders - Shop", with the id in place of a missing name. The text is made
    // valid UTF-8 before cut_text counts its code points, and escaped after the cut, so the limit
    // applies to the shown characters and no entity is split.
    std::string text = rec.method + " " + rec.path + " - " + hook.name.value_or(rec.webhook_id);
    try {
        // The notification server renders a markup subset.
        shell.notifier->notify("Webhook Received",
                               escape_markup(cut_text(lossy_utf8(text), kNotificationBodyChars), "&apos;"));
    } catch (...) {
    }
}

asio::awaitable<webhook_http::Response> handle_webhook_request(std::shared_ptr<HandlerState> st,
                                                               webhook_http::Request req) {
    auto routed = webhook_routes::route_target(req.target);
    if (!routed) co_return unrouted_answer(routed.error());
    log().info("Received webhook request: {} {} {}", log_safe(req.method), log_safe(routed->webhook_id),
               log_safe(routed->path));
    // The record is a copy, so no map lock is held while the capture is stored, and the answer
    // uses the settings read here even if the endpoint changes meanwhile.
    std::optional<WebhookRecord> hook = co_await find_webhook(*st, routed->webhook_id);
    if (!hook) {
        log().warn("Webhook not found: {}", log_safe(routed->webhook_id));
        co_return webhook_http::plain_response(404, "Webhook not found");
    }
    Capture capture = make_capture(req, *routed, *hook);
    // Stored, announced and notified before the answer goes.
    co_await store_capture(*st->captures, capture.record);
    announce_capture(st->shell, capture.record, std::move(capture.headers));
    notify_capture(st->shell, capture.record, *hook);
    co_return automatic_answer(*hook);
}

}  // namespace

// One value that is not text rejects the whole object: {"A":"1","B":2} gives none, not just A. An
// empty object gives an empty map, which callers can tell from none.
std::optional<std::map<std::string, std::string>> parse_header_object(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (auto& [k, v] : parsed->items()) {
        if (!v.is_string()) return std::nullopt;
        out[k] = v.get<std::string>();
    }
    return out;
}

WebhookService::WebhookService(WebhookServiceConfig config)
    : webhook_map_(std::make_shared<RwLock<WebhookMap>>()), config_(config) {}

WebhookService::~WebhookService() { stop_handler(); }

// With a configured port of 0 this returns 0 until start_handler has bound a real one.
std::uint16_t WebhookService::port() const { return server_ ? server_->local_port() : config_.port; }

Result<void> WebhookService::start_handler(const asio::any_io_executor& ex, WebhookShell shell) {
    auto st = std::make_shared<HandlerState>(
        HandlerState{std::move(shell), webhook_map_, std::make_unique<CaptureStore>(kKeptRequests)});
    // Captures the state and not the service. The coroutine reads st through this lambda object,
    // so the server must keep the handler alive while a call runs.
    webhook_http::Handler handler = [st](webhook_http::Request r) -> asio::awaitable<webhook_http::Response> {
        try {
            co_return co_await handle_webhook_request(st, std::move(r));
        } catch (const std::exception& e) {
            // The 500 is sent after the catch block, where a thrown error falls through to it.
            log().error("Webhook request failed: {}", log_safe(e.what()));
        }
        co_return webhook_http::plain_response(500, "Internal Server Error");
    };
    auto server = webhook_http::Server::bind(ex, "127.0.0.1", config_.port, std::move(handler), config_.limits);
    // A failed bind returns before server_ is touched, so port() keeps giving what it gave before.
    if (!server) return std::unexpected(server.error());
    server_ = *server;
    log().info("Webhook handler listening on {}", "127.0.0.1:" + std::to_string(server_->local_port()));
    server_->start();
    return {};
}

// Does nothing before a successful start. server_ stays set afterwards, so port() goes on asking
// the server.
void WebhookService::stop_handler() {
    if (server_) server_->stop();
}

asio::awaitable<Result<void>> WebhookService::load_webhooks() const {
    // The rows are read before the lock is taken, so requests can use the map during the query.
    auto rows = co_await db::run(db::WebhookRepository::get_all);
    if (!rows) co_return std::unexpected(rows.error());
    auto g = co_await webhook_map_->write();
    // Merges into the map: a stored row replaces its cached copy, but an entry without a row is
    // not removed.
    for (auto& row : *rows) (*g)[row.id] = row;
    log().info("Loaded {} webhooks from database", g->size());
    co_return Result<void>{};
}

// Reads the database and not the map. An unknown id is a success holding an empty optional; an
// error means that a query failed.
asio::awaitable<Result<std::optional<WebhookInfo>>> WebhookService::get_webhook(std::string id) const {
    auto row = co_await db::run(db::WebhookRepository::get, id);
    if (!row) co_return std::unexpected(row.error());
    if (!*row) co_return std::optional<WebhookInfo>{};
    auto count = co_await db::run(db::WebhookRequestRepository::count_by_webhook, id);
    if (!count) co_return std::unexpected(count.error());
    co_return std::optional<WebhookInfo>(make_webhook_info(**row, *count));
}

asio::awaitable<Result<WebhookInfo>> WebhookService::create_webhook(std::optional<std::string> name,
                                                                    std::optional<AutoResponse> auto_response) const {
    // Without settings the endpoint gets the defaults of AutoResponse: status 200 and a small JSON
    // body.
    AutoResponse ar = auto_response.value_or(AutoResponse{});
    WebhookRecord row;
    row.id = "wh-" + generate_subdomain_suffix();
    row.name = std::move(name);
    row.auto_response_status = ar.status;
    row.auto_response_headers = serialize_headers(ar.headers);
    row.auto_response_body = ar.body;
    row.created_at = now_rfc3339();
    // Stored before it is cached: on failure this returns with the map unchanged, so the handler
    // does not accept requests for an endpoint that has no row.
    if (auto r = co_await db::run(db::WebhookRepository::create, row); !r)
        co_return std::unexpected(r.error());
    {
        auto g = co_await webhook_map_->write();
        (*g)[row.id] = row;
    }
    WebhookInfo info = make_webhook_info(row, 0);
    // Uses the caller's map in place of the one make_webhook_info parsed back from the stored
    // text.
    info.auto_response_headers = ar.headers;
    co_return info;
}

asio::awaitable<Result<WebhookInfo>> WebhookService::update_webhook(std::string id, std::optional<std::string> name,
                                                                    std::optional<AutoResponse> auto_response) const {
    auto got = co_await db::run(db::WebhookRepository::get, id);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected(Error{"Webhook not found"});
    // Starts from the stored row so that the tunnel link, the creation time and whatever the
    // caller leaves out are carried over.
    WebhookRecord row = **got;
    // None means "keep the name", so this call can change a name but not remove it.
    if (name) row.name = std::move(name);
    // The three answer fields are replaced together; a missing body in the new settings clears the
    // stored one.
    if (auto_response) {
        row.auto_response_status = auto_response->status;
        row.auto_response_headers = serialize_headers(auto_response->headers);
        row.auto_response_body = auto_response->body;
    }
    if (auto r = co_await db::run(db::WebhookRepository::update, row); !r)
        co_return std::unexpected(r.error());
    {
        auto g = co_await webhook_map_->write();
        (*g)[id] = row;
    }
    // The update is stored and cached by now, so an error from the count does not mean that it was
    // undone.
    auto count = co_await db::run(db::WebhookRequestRepository::count_by_webhook, id);
    if (!count) co_return std::unexpected(count.error());
    co_return make_webhook_info(row, *count);
}

asio::awaitable<Result<std::optional<std::string>>> WebhookService::delete_webhook(std::string id) const {
    auto got = co_await db::run(db::WebhookRepository::get, id);
    if (!got) co_return std::unexpected(got.error());
    // Read before the removal, as the link is gone with the row. An id without a row gives none
    // here and still goes through the removal.
    std::optional<std::string> tunnel_id = *got ? (*got)->tunnel_id : std::nullopt;
    if (auto r = co_await db::run(db::WebhookRepository::remove, id); !r)
        co_return std::unexpected(r.error());
    {
        // Erased after the row is gone. In the other order, a request arriving in between could
        // miss the map, find the row and cache it again.
        auto g = co_await webhook_map_->write();
        g->erase(id);
    }
    co_return tunnel_id;
}

asio::awaitable<Result<void>> WebhookService::set_tunnel_info(std::string id, std::string tunnel_id,
                                                              std::string public_url) const {
    co_return co_await write_link(std::move(id), std::move(tunnel_id), std::move(public_url));
}

asio::awaitable<Result<void>> WebhookService::clear_tunnel_info(std::string id) const {
    co_return co_await write_link(std::move(id), std::nullopt, std::nullopt);
}

asio::awaitable<Result<void>> WebhookService::write_link(std::string id, std::optional<std::string> tunnel_id,
                                                         std::optional<std::string> public_url) const {
    // Held across the database calls, so link changes reach the row and the map in the same order.
    // Nothing called from here may take the map's lock, as it would wait for this guard.
    auto g = co_await webhook_map_->write();
    auto it = g->find(id);
    WebhookRecord row;
    if (it != g->end()) {
        // Works on a copy, so the cached entry keeps its old link until the outcome of the update
        // is known.
        row = it->second;
    } else {
        // Not cached (yet): the stored row still gets the link, so it never names a
        // tunnel that is gone; an id without row changes nothing.
        auto stored = co_await db::run(db::WebhookRepository::get, id);
        if (!stored) co_return std::unexpected(stored.error());
        if (!*stored) co_return Result<void>{};
        row = **stored;
    }
    row.tunnel_id = std::move(tunnel_id);
    row.public_url = std::move(public_url);
    // Read from the row because the parameter has been moved from, and read now because the row
    // itself is moved into the map below.
    const bool clearing = !row.tunnel_id;
    auto r = co_await db::run(db::WebhookRepository::update, row);
    // The cache takes a new link only once it is stored; a cleared link is cleared at once.
    if (r || clearing) (*g)[id] = std::move(row);
    // A failed clear is still reported although the cache has dropped the link; a failed set
    // leaves the cache as it was.
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

}  // namespace pw

#pragma once
// One webhook receiver connection fed the input; shared by the HTTP/1.1 and HTTP/2 targets.
// The handler routes each request as the receiver does and checks what the router gives;
// it answers with the request's own body, and with the status the query names (200 to 999,
// as the stored automatic answers allow), so the server's framing of every kind of answer
// is exercised.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <cstdio>

#include "fuzz_io.hpp"
#include "support/text.hpp"
#include "webhook/webhook_http.hpp"
#include "webhook/webhook_routes.hpp"

namespace pw::fuzz {

[[noreturn]] inline void webhook_finding(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "webhook fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline asio::awaitable<webhook_http::Response> fuzz_webhook_handler(webhook_http::Request req) {
    if (req.method.empty() || !is_http_token(req.method)) webhook_finding("a request without a valid method");
    auto routed = webhook_routes::route_target(req.target);
    if (!routed) {
        if (routed.error() == webhook_routes::RouteError::bad_request)
            co_return webhook_http::plain_response(400, "Invalid URL: path is not valid UTF-8");
        co_return webhook_http::Response{404, {}, ""};
    }
    if (routed->webhook_id.empty() || !is_valid_utf8(routed->webhook_id)) webhook_finding("bad webhook id");
    if (!routed->path.empty() && (routed->path.front() != '/' || !is_valid_utf8(routed->path)))
        webhook_finding("bad sub-path", routed->path);
    if (routed->query && req.target.find(*routed->query) == std::string::npos)
        webhook_finding("query not from the target", *routed->query);
    webhook_http::Response resp;
    unsigned status = 0;
    if (routed->query) {
        const std::string& q = *routed->query;
        auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), status);
        if (ec != std::errc{} || end != q.data() + q.size() || status < 200 || status > 999) status = 200;
    }
    resp.status = status ? status : 200;
    resp.headers.emplace_back("Content-Type", "application/octet-stream");
    resp.body = std::move(req.body);
    co_return resp;
}

struct WebhookWorld {
    asio::io_context io;
    webhook_http::Limits limits;
};

inline WebhookWorld& webhook_world() {
    static WebhookWorld* w = [] {
        quiet_process();
        auto* made = new WebhookWorld;
        // Small enough for the fuzzer to reach.
        made->limits.body_limit = 8192;
        made->limits.header_limit = 4096;
        return made;
    }();
    return *w;
}

inline asio::awaitable<void> serve_webhook(tcp::socket server, webhook_http::Limits limits, bool& done) {
    co_await webhook_http::serve_connection(std::move(server), webhook_http::Handler(fuzz_webhook_handler), limits);
    done = true;
}

// Serves one connection that receives `input`; returns what the server sent.
inline std::string run_webhook_connection(std::string input) {
    WebhookWorld& w = webhook_world();
    auto [client, server] = socket_pair(w.io);
    bool sent = false, received = false, served = false;
    std::string answer;
    asio::co_spawn(w.io, send_all(client, std::move(input), sent), asio::detached);
    asio::co_spawn(w.io, receive_all(client, answer, received), asio::detached);
    asio::co_spawn(w.io, serve_webhook(std::move(server), w.limits, served), asio::detached);
    run_until(w.io, sent, received, served);
    return answer;
}

}  // namespace pw::fuzz

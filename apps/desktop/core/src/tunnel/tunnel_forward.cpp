// Forwarding of tunnelled and replayed requests to the local target.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "tunnel/tunnel_client.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace pw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

spdlog::logger& log() { return logger("pondwisp_desktop_lib::services::tunnel_client"); }

std::string html_escape(std::string_view s) { return escape_markup(s, "&#x27;"); }

std::string host_for_url(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with("["))
        return fmt::format("[{}]", host);
    return std::string(host);
}

std::string host_for_resolve(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

struct Exchange {
    std::string host;
    std::uint16_t port;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

// Where a redirect leads when it stays on the target's host and port, else nothing.
std::optional<std::string> same_origin_target(std::string_view location, const Exchange& ex) {
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) return std::nullopt;
    boost::urls::url base;
    const std::string base_text = fmt::format("http://{}:{}{}", host_for_url(ex.host), ex.port, ex.target);
    auto parsed_base = boost::urls::parse_uri(base_text);
    if (parsed_base)
        base = *parsed_base;
    else
        base = boost::urls::url(fmt::format("http://{}:{}/", host_for_url(ex.host), ex.port));
    boost::urls::url dest;
    if (!boost::urls::resolve(base, *ref, dest)) return std::nullopt;
    if (to_lower_ascii(dest.scheme()) != "http") return std::nullopt;
    if (to_lower_ascii(host_for_resolve(dest.encoded_host_address())) != to_lower_ascii(host_for_resolve(ex.host)))
        return std::nullopt;
    std::uint16_t p = dest.has_port() ? dest.port_number() : 80;
    if (dest.has_port() && dest.port_number() == 0 && dest.port() != "0") return std::nullopt;
    if (p != ex.port) return std::nullopt;
    std::string t(dest.encoded_path());
    if (t.empty()) t = "/";
    if (dest.has_query()) {
        t += "?";
        t += std::string(dest.encoded_query());
    }
    return t;
}

bool is_redirect(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

asio::awaitable<Result<LocalResponse>> exchange(const LocalHttpClient& http, Exchange ex) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + http.timeout;
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto error_text = [&](const beast::error_code& e) -> std::string {
        if (e == beast::error::timeout || (e == asio::error::operation_aborted && clock::now() >= deadline))
            return "operation timed out";
        return e.message();
    };
    for (int redirects = 0;; ++redirects) {
        beast::error_code ec;
        auto endpoints = co_await resolver.async_resolve(host_for_resolve(ex.host), std::to_string(ex.port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(error_text(ec));
        beast::tcp_stream stream(executor);
        stream.expires_at(deadline);
        co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(error_text(ec));

        http::request<http::string_body> req;
        auto verb = http::string_to_verb(ex.method);
        if (verb == http::verb::unknown)
            req.method_string(ex.method);
        else
            req.method(verb);
        req.target(ex.target);
        req.version(11);
        req.set(http::field::host, fmt::format("{}:{}", host_for_url(ex.host), ex.port));
        for (const auto& [k, v] : ex.headers) req.insert(k, v);
        if (ex.body) {
            req.body() = *ex.body;
            req.prepare_payload();
        }
        co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(error_text(ec));

        beast::flat_buffer buffer;
        std::optional<http::response_parser<http::string_body>> parser;
        for (;;) {
            parser.emplace();
            parser->body_limit(boost::none);  // the cap is applied to the body, after the head
            parser->header_limit(256 * 1024);
            if (ex.method == "HEAD") parser->skip(true);
            co_await http::async_read_header(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return fail(error_text(ec));
            auto st = parser->get().result_int();
            if (st >= 100 && st < 200 && st != 101) continue;  // interim answer
            break;
        }
        const unsigned status = parser->get().result_int();
        if (is_redirect(status)) {
            auto loc = parser->get().find(http::field::location);
            if (loc != parser->get().end()) {
                if (auto next = same_origin_target(loc->value(), ex)) {
                    if (redirects + 1 > http.max_redirects) co_return fail("too many redirects");
                    if (status != 307 && status != 308 && ex.method != "GET" && ex.method != "HEAD") {
                        ex.method = "GET";
                        ex.body.reset();
                        std::erase_if(ex.headers, [](const auto& h) { return to_lower_ascii(h.first) == "content-type"; });
                    }
                    ex.target = *next;
                    continue;
                }
            }
        }

        LocalResponse out;
        out.status = static_cast<std::uint16_t>(status);
        for (const auto& f : parser->get()) {
            std::string name = to_lower_ascii(f.name_string());
            if (name == "transfer-encoding" || name == "content-encoding") continue;
            std::string_view value = f.value();
            bool visible = true;
            for (unsigned char c : value)
                if (!(c == '\t' || (c >= 32 && c <= 126))) visible = false;
            if (!visible) continue;
            out.headers[name] = std::string(value);
        }
        if (!parser->is_done()) {
            if (parser->content_length() && *parser->content_length() > http.max_body) co_return out;
            parser->body_limit(http.max_body);
            co_await http::async_read(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return out;  // head kept, no body
        }
        const auto& body = parser->get().body();
        if (!body.empty()) out.body = base64_encode(body);
        co_return out;
    }
}

}  // namespace

std::string local_unavailable_page(std::string_view host, std::uint16_t port, std::string_view error) {
    const std::string h = html_escape(host);
    const std::string e = html_escape(error);
    return fmt::format(R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Local Server Unavailable - PondWisp</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link href="https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600;700&display=swap" rel="stylesheet">
<style>
* {{ box-sizing: border-box; margin: 0; padding: 0; }}
body {{ font-family: 'Inter', -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif; background: #FAFAFA; color: #1A1F36; min-height: 100vh; display: flex; align-items: center; justify-content: center; padding: 24px; }}
.card {{ background: #FFFFFF; border-radius: 16px; box-shadow: 0 1px 3px rgba(0, 0, 0, 0.06), 0 8px 24px rgba(0, 0, 0, 0.08); max-width: 480px; width: 100%; padding: 32px; }}
.header {{ text-align: center; margin-bottom: 24px; }}
.brand {{ font-size: 13px; font-weight: 600; color: #635BFF; text-transform: uppercase; letter-spacing: 0.8px; margin-bottom: 12px; }}
h1 {{ font-size: 22px; font-weight: 600; margin-bottom: 8px; }}
.description {{ font-size: 14px; color: #4F566B; line-height: 1.5; }}
.target {{ font-family: 'SF Mono', Monaco, Consolas, monospace; font-size: 14px; font-weight: 500; color: #4F566B; background: #F6F8FA; border-radius: 8px; padding: 12px 16px; text-align: center; margin-bottom: 16px; }}
.error {{ background: #FEF2F2; border: 1px solid #FECACA; border-radius: 8px; padding: 12px 16px; margin-bottom: 24px; }}
.error-label {{ font-size: 11px; font-weight: 600; color: #DC2626; text-transform: uppercase; letter-spacing: 0.5px; margin-bottom: 4px; }}
.error-message {{ font-family: 'SF Mono', Monaco, Consolas, monospace; font-size: 12px; color: #7F1D1D; word-break: break-word; }}
.step {{ display: flex; gap: 12px; padding: 14px 0; border-top: 1px solid #E3E8EE; }}
.step:first-child {{ border-top: none; }}
.icon {{ flex: 0 0 32px; width: 32px; height: 32px; border-radius: 10px; display: flex; align-items: center; justify-content: center; font-size: 14px; font-weight: 600; }}
.icon.green {{ background: rgba(48, 209, 88, 0.15); color: #28a745; }}
.icon.yellow {{ background: rgba(255, 204, 0, 0.15); color: #c79600; }}
.icon.blue {{ background: rgba(10, 132, 255, 0.15); color: #0a84ff; }}
.step-title {{ font-size: 14px; font-weight: 600; margin-bottom: 2px; }}
.step-description {{ font-size: 13px; color: #4F566B; line-height: 1.5; }}
code {{ font-family: 'SF Mono', Monaco, Consolas, monospace; font-size: 12px; color: #635BFF; background: #F6F8FA; padding: 1px 5px; border-radius: 4px; }}
.footer {{ text-align: center; font-size: 12px; color: #8792A2; border-top: 1px solid #E3E8EE; margin-top: 16px; padding-top: 16px; }}
</style>
</head>
<body>
<div class="card">
<div class="header">
<div class="brand">PondWisp Tunnel</div>
<h1>Local Server Unavailable</h1>
<p class="description">Could not connect to your local application.</p>
</div>
<div class="target">{0}:{1}</div>
<div class="error">
<div class="error-label">Error Details</div>
<div class="error-message">{2}</div>
</div>
<div class="steps">
<div class="step">
<div class="icon green">1</div>
<div>
<div class="step-title">Start Your Application</div>
<div class="step-description">Make sure your local server is running on port <code>{1}</code>.</div>
</div>
</div>
<div class="step">
<div class="icon yellow">2</div>
<div>
<div class="step-title">Check the Port</div>
<div class="step-description">Verify the tunnel is configured to forward to the correct port in PondWisp.</div>
</div>
</div>
<div class="step">
<div class="icon blue">3</div>
<div>
<div class="step-title">Refresh This Page</div>
<div class="step-description">Once your server is running, refresh this page to try again.</div>
</div>
</div>
</div>
<div class="footer">Powered by PondWisp</div>
</div>
</body>
</html>
)HTML",
                       h, port, e);
}

asio::awaitable<LocalResponse> forward_request(const LocalHttpClient& http, std::string host, std::uint16_t port,
                                               std::string method, std::string path, HeaderMap headers,
                                               std::optional<std::string> body) {
    const std::string url = fmt::format("http://{}:{}{}", host, port, path);
    Result<LocalResponse> result = fail("");
    try {
        Exchange ex{host, port, {}, path, {}, std::nullopt};
        // Checked before anything leaves the machine.
        if (path.empty() || path.front() != '/') {
            result = fail("invalid request: the path must begin with \"/\"");
        } else if (std::any_of(path.begin(), path.end(),
                               [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
            result = fail("invalid request: the path holds a control character or a space");
        } else {
            static constexpr std::array<std::string_view, 6> kKnown = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
            const std::string upper = [&] {
                std::string u = method;
                for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return u;
            }();
            if (std::find(kKnown.begin(), kKnown.end(), upper) != kKnown.end())
                ex.method = upper;
            else if (is_http_token(method))
                ex.method = method;
            else
                ex.method = "GET";

            std::optional<std::string> invalid;
            for (const auto& [name, value] : headers) {
                const std::string lower = to_lower_ascii(name);
                if (lower == "host" || lower == "connection" || lower == "content-length" ||
                    lower == "accept-encoding" || lower == "transfer-encoding")
                    continue;
                if (!is_http_token(name)) {
                    invalid = "invalid request: invalid header name";
                    break;
                }
                if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                    invalid = fmt::format("invalid request: invalid header value for {}", name);
                    break;
                }
                ex.headers.emplace_back(name, value);
            }
            if (invalid) {
                result = fail(*invalid);
            } else {
                if (body) {
                    if (auto decoded = base64_decode_to_string(*body)) ex.body = std::move(*decoded);
                }
                result = co_await exchange(http, std::move(ex));
            }
        }
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    if (result) co_return std::move(*result);

    const std::string error = fmt::format("error sending request for url ({}): {}", url, result.error().message);
    log().warn("Local request failed: {}", error);
    LocalResponse out;
    out.status = 502;
    out.headers["Content-Type"] = "text/html; charset=utf-8";
    out.body = base64_encode(local_unavailable_page(host, port, error));
    co_return out;
}

namespace {
std::uint64_t decoded_size(const std::optional<std::string>& b64) {
    if (!b64) return 0;
    auto d = base64_decode(*b64);
    return d ? d->size() : 0;
}
}  // namespace

asio::awaitable<ForwardResult> forward_with_accounting(const LocalHttpClient& http, std::string tunnel_id,
                                                       std::string host, std::uint16_t port, std::string method,
                                                       std::string path, HeaderMap headers,
                                                       std::optional<std::string> body) {
    const auto start = std::chrono::steady_clock::now();
    TunnelTrafficEntry entry;
    entry.id = new_uuid_v4();
    entry.tunnel_id = std::move(tunnel_id);
    entry.timestamp = now_rfc3339();
    entry.request_size = decoded_size(body);
    entry.method = method;
    entry.path = path;
    entry.request_headers = headers;
    entry.request_body = body;
    LocalResponse resp = co_await forward_request(http, std::move(host), port, std::move(method), std::move(path),
                                                  std::move(headers), std::move(body));
    entry.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    entry.status = resp.status;
    entry.response_headers = resp.headers;
    entry.response_body = resp.body;
    if (resp.body) entry.response_size = decoded_size(resp.body);
    co_return ForwardResult{std::move(resp), std::move(entry)};
}

}  // namespace pw

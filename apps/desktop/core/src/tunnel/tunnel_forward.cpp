/*
 * Sends one request to the local HTTP target and turns the outcome into a LocalResponse. Both
 * public entry points decode the Base64 body and hand over to forward_decoded, which validates
 * path, method and headers, fills an Exchange and runs exchange on it. exchange resolves,
 * connects, writes and reads, looping while follow_redirect rewrites the same Exchange for a
 * further hop. Failures travel as a Result or an exception up to forward_decoded, which answers
 * them with a 502 page, so callers handle one kind of answer. forward_with_accounting also builds
 * the traffic entry and must copy the request's parts before they are moved into the forward.
 */
#include "tunnel/tunnel_forward.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "tunnel/frame_worker.hpp"
#include "support/base64.hpp"
#include "tunnel/local_unavailable_page_html.hpp"
#include "support/awaitable.hpp"
#include "support/http_head_rules.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace pw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

spdlog::logger& log() { return logger(log_targets::kTunnelClient); }

std::string html_escape(std::string_view s) { return escape_markup(s, "&#x27;"); }

// An IPv6 literal needs brackets, or its colons would run into the port: "::1" becomes "[::1]",
// while "[::1]" and "localhost" stay as they are.
std::string host_for_url(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with("["))
        return fmt::format("[{}]", host);
    return std::string(host);
}

// The reverse of host_for_url: address parsing and name lookup take "::1", not "[::1]".
std::string host_for_resolve(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// The request as it stands for the current hop. Redirects change target, and sometimes method,
// headers and body, but host and port stay fixed because same_origin_target refuses to leave them.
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
    // An empty result here or below means the redirect is not followed; the 3xx answer itself then
    // goes back to the caller with its headers.
    if (!ref) return std::nullopt;
    boost::urls::url base;
    const std::string base_text = fmt::format("http://{}:{}{}", host_for_url(ex.host), ex.port, ex.target);
    auto parsed_base = boost::urls::parse_uri(base_text);
    // request_target lets "%" through unchecked, so a target such as "/100%" does not parse as a
    // URI. Relative locations are then resolved against the root instead.
    if (parsed_base)
        base = *parsed_base;
    else
        base = boost::urls::url(fmt::format("http://{}:{}/", host_for_url(ex.host), ex.port));
    boost::urls::url dest;
    // With the target "/a/b?x=1", a location of "c" resolves to "/a/c" and one of "?y=2" to
    // "/a/b?y=2".
    if (!boost::urls::resolve(base, *ref, dest)) return std::nullopt;
    if (to_lower_ascii(dest.scheme()) != "http") return std::nullopt;
    if (to_lower_ascii(host_for_resolve(dest.encoded_host_address())) != to_lower_ascii(host_for_resolve(ex.host)))
        return std::nullopt;
    std::uint16_t p = dest.has_port() ? dest.port_number() : 80;
    // port_number() gives 0 for an empty port or one too large, such as ":99999"; the port's text
    // tells these from a real "0".
    if (dest.has_port() && dest.port_number() == 0 && dest.port() != "0") return std::nullopt;
    if (p != ex.port) return std::nullopt;
    // The target is rebuilt from path and query alone, which drops a fragment in the location.
    std::string t(dest.encoded_path());
    if (t.empty()) t = "/";
    if (dest.has_query()) {
        t += "?";
        t += std::string(dest.encoded_query());
    }
    return t;
}

// The bytes of a set of headers, to tell many from few.
template <class Headers>
std::size_t header_bytes(const Headers& headers) {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += k.size() + v.size() + 4;
    return n;
}

http::request<http::string_body> local_request(const Exchange& ex) {
    http::request<http::string_body> req;
    auto verb = http::string_to_verb(ex.method);
    // Beast throws when given verb::unknown, so a method outside its list has to be set as text.
    if (verb == http::verb::unknown)
        req.method_string(ex.method);
    else
        req.method(verb);
    req.target(ex.target);
    req.version(11);
    req.set(http::field::host, fmt::format("{}:{}", host_for_url(ex.host), ex.port));
    // insert adds a field beside those of the same name instead of replacing them. It yields no
    // second Host because take_headers has already dropped the caller's.
    for (const auto& [k, v] : ex.headers) req.insert(k, v);
    if (ex.body) {
        req.body() = *ex.body;
        // Sets Content-Length from the body just assigned, so it must come after the assignment.
        // The caller's own length was dropped in take_headers and cannot contradict it.
        req.prepare_payload();
    }
    return req;
}

// The answer's headers as they go back: lower-case names, no transfer or content encoding,
// only values of visible characters.
std::map<std::string, std::string> answer_headers(const http::response_header<>& head) {
    std::map<std::string, std::string> out;
    for (const auto& f : head) {
        std::string name = to_lower_ascii(f.name_string());
        if (name == "transfer-encoding" || name == "content-encoding") continue;
        const std::string_view value = f.value();
        if (!is_visible_ascii(value)) continue;
        out[name] = std::string(value);
    }
    return out;
}

// A redirect's next target when it is followed; the exchange then becomes a GET where the
// redirect asks for one.
std::optional<std::string> follow_redirect(const http::response_header<>& head, Exchange& ex) {
    const unsigned status = head.result_int();
    if (!is_redirect_status(status)) return std::nullopt;
    auto loc = head.find(http::field::location);
    if (loc == head.end()) return std::nullopt;
    auto next = same_origin_target(loc->value(), ex);
    if (!next) return std::nullopt;
    // A POST answered with 302 goes on as a GET without body or content-type; 307 and 308 repeat
    // method and body unchanged. GET and HEAD stay what they are.
    if (status != 307 && status != 308 && ex.method != "GET" && ex.method != "HEAD") {
        ex.method = "GET";
        ex.body.reset();
        std::erase_if(ex.headers, [](const auto& h) { return to_lower_ascii(h.first) == "content-type"; });
    }
    return next;
}

asio::awaitable<Result<LocalResponse>> exchange(const LocalHttpClient& http, Exchange ex) {
    using clock = std::chrono::steady_clock;
    // Taken once, before the loop: the streams of all hops share this expiry, so a chain of
    // redirects does not renew the time.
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
        tcp::resolver::results_type endpoints;
        const std::string name = host_for_resolve(ex.host);
        const std::string service = std::to_string(ex.port);
        // An address is used as it is: the resolver would take it through a thread of its own.
        if (const auto addr = asio::ip::make_address(name, ec); !ec)
            endpoints = tcp::resolver::results_type::create(tcp::endpoint(addr, ex.port), name, service);
        else
            std::tie(ec, endpoints) = co_await resolver.async_resolve(name, service, tuple_awaitable);
        if (ec) co_return fail(error_text(ec));
        // A fresh connection per hop; the previous stream closes when its loop pass ends.
        beast::tcp_stream stream(executor);
        stream.expires_at(deadline);
        std::tie(ec, std::ignore) = co_await stream.async_connect(endpoints, tuple_awaitable);
        if (ec) co_return fail(error_text(ec));
        beast::error_code ignored;
        stream.socket().set_option(tcp::no_delay(true), ignored);

        auto req = co_await off_pool(header_bytes(ex.headers), [&] { return local_request(ex); });
        std::tie(ec, std::ignore) = co_await http::async_write(stream, req, tuple_awaitable);
        if (ec) co_return fail(error_text(ec));

        // Declared outside the inner loop because a read may bring in bytes beyond an interim
        // head. They belong to the next head and would be lost with a new buffer.
        beast::flat_buffer buffer;
        std::optional<http::response_parser<http::string_body>> parser;
        for (;;) {
            // A parser handles a single message, so the head after an interim answer needs a new
            // one.
            parser.emplace();
            parser->body_limit(boost::none);  // the cap is applied to the body, after the head
            parser->header_limit(256 * 1024);
            // An answer to HEAD may state a Content-Length though no body follows; without skip
            // the read below would wait for bytes that never come.
            if (ex.method == "HEAD") parser->skip(true);
            std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, *parser, tuple_awaitable);
            if (ec) co_return fail(error_text(ec));
            auto st = parser->get().result_int();
            // 101 is excluded because it is a final answer: no further head follows it.
            if (st >= 100 && st < 200 && st != 101) continue;  // interim answer
            break;
        }
        if (auto next = follow_redirect(parser->get().base(), ex)) {
            // With max_redirects at 10, the tenth redirect is followed (9 + 1 is not above 10) and
            // the eleventh fails.
            if (redirects + 1 > http.max_redirects) co_return fail("too many redirects");
            ex.target = *next;
            continue;
        }

        LocalResponse out;
        out.status = static_cast<std::uint16_t>(parser->get().result_int());
        out.headers = answer_headers(parser->get().base());
        if (!parser->is_done()) {
            // An announced length above the cap returns status and headers at once, with no body:
            // for a cap of 100, 101 stops here and 100 is read. A body without a stated length
            // meets the same cap during the read, with the same outcome.
            if (parser->content_length() && *parser->content_length() > http.max_body) co_return out;
            parser->body_limit(http.max_body);
            std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, *parser, tuple_awaitable);
            if (ec) co_return out;  // head kept, no body
        }
        const auto& body = parser->get().body();
        // An empty body leaves out.body unset, so it looks the same to the caller as a body that
        // could not be read.
        if (!body.empty()) out.body = co_await off_pool(body.size(), [&] { return base64_encode(body); });
        co_return out;
    }
}

}  // namespace

std::string local_unavailable_page(std::string_view host, std::uint16_t port, std::string_view error) {
    // The error text contains the requested path, so it is escaped like the host before it enters
    // the markup. fmt does not scan arguments again, so braces in them stay literal.
    const std::string h = html_escape(host);
    const std::string e = html_escape(error);
    // local_unavailable_page.html is a format template: {0} the host, {1} the port, {2} the
    // error; its literal braces are doubled.
    return fmt::format(fmt::runtime(pages::local_unavailable_page), h, port, e);
}

namespace {

// A header value HTTP can carry: no control byte but the tab.
bool valid_header_value(std::string_view v) {
    // The parameter is unsigned so that bytes from 0x80 up pass; as signed char they could be
    // negative and fall below 0x20.
    return std::none_of(v.begin(), v.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Bytes a request target holds as they are (RFC 3986: unreserved, sub-delims, ":", "@", "/",
// "?", and "%" of an escape).
bool target_byte(unsigned char c) {
    if (std::isalnum(c)) return true;
    // "%" is kept so that a path already encoded is not encoded twice: "/a%20b" stays, and "/a b"
    // becomes the same text.
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path as a request target, as a URL makes it: the fragment dropped, and every other byte
// a target cannot hold (space, non-ASCII, quotes, brackets...) percent-encoded.
std::string request_target(std::string_view path) {
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (target_byte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: byte 0xC3 gives 12 and 3, hence "%C3", so "é" in UTF-8
            // becomes "%C3%A9".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> decode_body(const std::string& b64) {
    auto d = base64_decode_to_string(b64);
    if (!d) return std::nullopt;
    return std::move(*d);
}

// Bytes behind Base64 text of our own making (canonical).
std::uint64_t encoded_size(const std::string& b64) {
    // Four characters carry three bytes, less one per padding sign: "aGVsbG8=" has 8 characters,
    // so 6 - 1 = 5 bytes.
    std::uint64_t n = b64.size() / 4 * 3;
    if (b64.ends_with("==")) n -= 2;
    else if (b64.ends_with("=")) n -= 1;
    return n;
}

// The headers that go to the local target, moved into the exchange; the reason when one
// makes the request invalid.
std::optional<std::string> take_headers(HeaderMap& headers, Exchange& ex) {
    ex.headers.reserve(headers.size());
    for (auto& [name, value] : headers) {
        const std::string lower = to_lower_ascii(name);
        // These belong to the connection made here: local_request sets Host and the length itself.
        // Nothing here decompresses a body, so the target is not told that compression is
        // accepted. They are skipped before the checks, so a bad value in one does not fail the
        // request.
        if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "accept-encoding" ||
            lower == "transfer-encoding")
            continue;
        if (!is_http_token(name)) return "invalid request: invalid header name";
        if (!valid_header_value(value)) return fmt::format("invalid request: invalid header value for {}", name);
        // Moves the value out of the caller's map, which is why forward_with_accounting copies the
        // headers beforehand.
        ex.headers.emplace_back(name, std::move(value));
    }
    return std::nullopt;
}

// forward_request with the body decoded already (none when absent or not Base64).
asio::awaitable<LocalResponse> forward_decoded(const LocalHttpClient& http, std::string host, std::uint16_t port,
                                               std::string method, std::string path, HeaderMap headers,
                                               std::optional<std::string> body) {
    Result<LocalResponse> result = fail("");
    try {
        // host is copied and path is never moved, because the error text and the 502 page below
        // still need them.
        Exchange ex{host, port, {}, {}, {}, std::nullopt};
        // Checked before anything leaves the machine.
        if (path.empty() || path.front() != '/') {
            result = fail("invalid request: the path must begin with \"/\"");
        } else if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
            result = fail("invalid request: the path holds a control character");
        } else {
            ex.target = request_target(path);
            // Known methods are accepted in any case, so "get" is sent as "GET". Another valid
            // token keeps its spelling, since HTTP methods are case-sensitive, and what is not a
            // token becomes GET.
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

            auto invalid = co_await off_pool(header_bytes(headers), [&] { return take_headers(headers, ex); });
            if (invalid) {
                result = fail(*invalid);
            } else {
                ex.body = std::move(body);
                result = co_await exchange(http, std::move(ex));
            }
        }
    } catch (const std::exception& e) {
        // Exceptions join the ordinary failures here, so the caller still receives a 502 answer.
        result = fail(e.what());
    }
    if (result) co_return std::move(*result);

    const std::string url = fmt::format("http://{}:{}{}", host, port, path);
    const std::string error = fmt::format("error sending request for url ({}): {}", url, result.error().message);
    log().warn("Local request failed: {}", log_safe(error));
    LocalResponse out;
    out.status = 502;
    out.headers["Content-Type"] = "text/html; charset=utf-8";
    // Encoded like a body from the target, so callers treat the page as an ordinary answer.
    out.body = base64_encode(local_unavailable_page(host, port, error));
    co_return out;
}

}  // namespace

asio::awaitable<LocalResponse> forward_request(const LocalHttpClient& http, std::string host, std::uint16_t port,
                                               std::string method, std::string path, HeaderMap headers,
                                               std::optional<std::string> body) {
    std::optional<std::string> decoded;
    if (body) decoded = co_await off_pool(body->size(), [&] { return decode_body(*body); });
    co_return co_await forward_decoded(http, std::move(host), port, std::move(method), std::move(path),
                                       std::move(headers), std::move(decoded));
}

asio::awaitable<ForwardResult> forward_with_accounting(const LocalHttpClient& http, std::string tunnel_id,
                                                       std::string host, std::uint16_t port, std::string method,
                                                       std::string path, HeaderMap headers,
                                                       std::optional<std::string> body) {
    // Started before decoding, so duration_ms covers that work as well as the local exchange.
    const auto start = std::chrono::steady_clock::now();
    TunnelTrafficEntry entry;
    entry.id = new_uuid_v4();
    entry.tunnel_id = std::move(tunnel_id);
    entry.timestamp = now_rfc3339();
    std::optional<std::string> decoded;
    if (body) decoded = co_await off_pool(body->size(), [&] { return decode_body(*body); });
    // Read before decoded is moved into the forward. A body that is not valid Base64 counts as 0
    // bytes and is not sent, though the entry keeps its text.
    entry.request_size = decoded ? decoded->size() : 0;
    entry.method = method;
    entry.path = path;
    // A copy of what the caller sent, including headers that take_headers leaves out of the local
    // request.
    entry.request_headers = co_await off_pool(header_bytes(headers), [&] { return headers; });
    entry.request_body = std::move(body);
    LocalResponse resp = co_await forward_decoded(http, std::move(host), port, std::move(method), std::move(path),
                                                  std::move(headers), std::move(decoded));
    entry.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    entry.status = resp.status;
    entry.response_headers = resp.headers;
    entry.response_body = resp.body;
    // The size is worked out from the Base64 length, without decoding; this holds because the
    // body, page included, was encoded here.
    if (resp.body) entry.response_size = encoded_size(*resp.body);
    co_return ForwardResult{std::move(resp), std::move(entry)};
}

}  // namespace pw

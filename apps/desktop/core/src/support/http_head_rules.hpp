#pragma once
// Rules for HTTP heads shared by the proxy, the webhook receiver, the tunnel and the updater.
//
// Framing rules for a request head that the HTTP/1.1 parser lets through (RFC 9112 §3.2, §6.1):
// Transfer-Encoding must be one final "chunked" and is refused in HTTP/1.0, and Host occurs
// once. Such a head is answered with an error and the connection closed: its body would
// otherwise be read as the next request.
//
//   pw::RequestHeadRules rules;
//   for (const auto& f : head) rules.add(f.name_string(), f.value());
//   if (auto refusal = rules.check(head.version())) ...answer refusal->status, close...
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace pw {

namespace detail {
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace detail

// The header fields a proxy never passes on, in either direction: Connection, Keep-Alive and
// Transfer-Encoding (names compared case-insensitively).
inline bool is_hop_by_hop(std::string_view name) {
    return detail::ascii_iequals(name, "connection") || detail::ascii_iequals(name, "keep-alive") ||
           detail::ascii_iequals(name, "transfer-encoding");
}

// The header names a request's Connection fields nominate (RFC 9110 §7.6.1), and HTTP2-Settings
// (an h2c upgrade's): they stay on this hop too.
//   pw::ConnectionOptions options;
//   for (...each Connection field...) options.add(value);  // the values must outlive `options`
//   if (pw::is_hop_by_hop(name) || options.drops(name)) ...the field is not passed on...
class ConnectionOptions {
public:
    // The tokens of one Connection field's value.
    void add(std::string_view value);
    [[nodiscard]] bool drops(std::string_view name) const;

private:
    std::array<std::string_view, 16> names_{};
    std::size_t n_ = 0;
    std::vector<std::string_view> more_;  // beyond the first 16 (a head written to be odd)
};

// A header value of visible ASCII (0x20 to 0x7E) and tabs only: what a Host is read from, and
// what passes on as text (captured headers, a tunnelled answer's headers).
inline bool is_visible_ascii(std::string_view value) {
    for (unsigned char ch : value)
        if (!((ch >= 0x20 && ch <= 0x7e) || ch == '\t')) return false;
    return true;
}

// The statuses that send the client on to their Location: 301, 302, 303, 307 and 308.
inline bool is_redirect_status(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct HeadRefusal {
    unsigned status = 400;  // 400, or 501 for a transfer coding that is not decoded here
    std::string_view text;  // the answer's plain-text body
};

class RequestHeadRules {
public:
    // Every header field of the head, in order.
    void add(std::string_view name, std::string_view value);
    // Why the head is refused, or nullopt when it may be served.
    [[nodiscard]] std::optional<HeadRefusal> check(unsigned version) const;

private:
    int hosts_ = 0;
    bool coded_ = false;         // a Transfer-Encoding field was seen
    int chunked_ = 0;            // "chunked" codings among them
    bool other_ = false;         // codings other than chunked
    bool chunked_last_ = false;  // the final coding is chunked
};

}  // namespace pw

/*
 * Splits a request target into a webhook id, a path and a raw query. route_target takes the scheme
 * and host off an absolute target, cuts at the first "?" and at the slash after the id, and
 * decodes last, so an encoded "%2F" in the id does not split it. UTF-8 is checked before and after
 * decoding, because "%FF" is plain ASCII until percent_decode turns it into a byte.
 */
#include "webhook/webhook_routes.hpp"

#include "support/text.hpp"

namespace pw::webhook_routes {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && to_lower_ascii(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" at the
        // end is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::expected<Route, RouteError> route_target(std::string_view target) {
    // Bytes that are not UTF-8 could not be stored or shown faithfully.
    if (!is_valid_utf8(target)) return std::unexpected(RouteError::bad_request);
    if (starts_with_ci(target, "http://") || starts_with_ci(target, "https://")) {
        auto after = target.find("://") + 3;
        auto start = target.find_first_of("/?", after);
        target = start == std::string_view::npos ? std::string_view{} : target.substr(start);
    }
    Route r;
    std::string_view raw_path = target;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        raw_path = target.substr(0, q);
        r.query = std::string(target.substr(q + 1));
    }
    if (!raw_path.starts_with('/')) return std::unexpected(RouteError::not_found);
    std::string_view rest = raw_path.substr(1);
    auto slash = rest.find('/');
    std::string_view id_raw = rest.substr(0, slash);
    if (id_raw.empty()) return std::unexpected(RouteError::not_found);
    r.webhook_id = percent_decode(id_raw);
    if (!is_valid_utf8(r.webhook_id)) return std::unexpected(RouteError::bad_request);
    // "/id" leaves the path empty, while "/id/" gives "/".
    if (slash != std::string_view::npos) {
        std::string p = percent_decode(rest.substr(slash + 1));
        if (!is_valid_utf8(p)) return std::unexpected(RouteError::bad_request);
        r.path = "/" + p;
    }
    return r;
}

}  // namespace pw::webhook_routes

/*
 * Walks a TLS ClientHello by offsets to find the requested host name, and sizes the first record
 * from its header. Neither function keeps state, so both can be rerun as bytes arrive.
 */
#include "proxy/proxy_sni.hpp"

#include <algorithm>
#include <string_view>

#include "support/text.hpp"

namespace pw {

std::optional<std::string> extract_sni(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(b[at]) << 8 | b[at + 1]; };
    if (n < 44 || b[0] != 22 || b[5] != 1) return std::nullopt;
    // Session id length, after 5 record header, 4 handshake header, 2 version and 32 random bytes.
    const std::size_t s = b[43];
    if (n < 46 + s) return std::nullopt;
    const std::size_t c = u16(44 + s);
    const std::size_t p = 46 + s + c;
    if (p >= n) return std::nullopt;
    const std::size_t m = b[p];
    if (n < p + m + 3) return std::nullopt;
    const std::size_t e = u16(p + m + 1);
    const std::size_t q = p + m + 3;
    // Clipped to n, so a hello cut short still yields a name that arrived whole.
    const std::size_t l = std::min(q + e, n);
    for (std::size_t x = q; x + 4 <= l;) {
        const std::size_t type = u16(x);
        const std::size_t body = u16(x + 2);
        // Bounds are measured against the bytes given, not the declared extensions block.
        if (type == 0 && body >= 5 && x + 4 + body <= n && b[x + 6] == 0) {
            // In bounds because body >= 5 puts x + 8 inside the extension.
            const std::size_t len = u16(x + 7);
            if (x + 9 + len <= n) {
                std::string_view name(reinterpret_cast<const char*>(b.data()) + x + 9, len);
                if (!is_valid_utf8(name)) return std::nullopt;
                return std::string(name);
            }
        }
        x += 4 + body;
    }
    return std::nullopt;
}

std::size_t tls_first_record_size(std::span<const std::uint8_t> b) {
    if (b.empty() || b[0] != 22) return 0;
    if (b.size() < 5) return 5;
    // Length bytes 2, 0 give 512 + 5 = 517.
    const std::size_t len = (static_cast<std::size_t>(b[3]) << 8 | b[4]) + 5;
    return std::min(len, kMaxFirstRecord);
}

}  // namespace pw

/*
 * Checks, repairs, splits and escapes text held as bytes. The validity functions step through the
 * input with utf8_sequence, which rejects malformed sequences; the whitespace functions use
 * whitespace_at and sequence_at, which only measure and do not validate. Trimming and splitting
 * return views into the caller's text, so that text must outlive the result. Case handling covers
 * ASCII letters alone.
 */
#include "support/text.hpp"

#include <algorithm>
#include <cstdint>

namespace pw {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one; `bad` gets the
// length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = b(i);
    bad = 1;
    // From here the lead byte fixes how many continuation bytes follow and, for some leads, a
    // narrower range for the first of them.
    if (c < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and values above
        // U+10FFFF (F4).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 upward cannot start a sequence; bad stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        std::uint8_t x = b(i + k);
        std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) {
            // The offending byte is not part of the invalid piece, since it may start a character.
            // For E2 82 41 the check fails at k = 2, so two bytes are replaced and 41 is read next
            // as "A".
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad;
        std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    // A guess at the size: a replacement takes three bytes, so the result can outgrow the input.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad;
        std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The comparison is case-sensitive: "app" becomes "app.localhost", and "app.LOCALHOST" also gets
// the suffix.
std::string full_domain_name(std::string_view name) {
    std::string out(name);
    if (!name.ends_with(".localhost")) out += ".localhost";
    return out;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    // Must come before the subtraction below, which would wrap around for a longer suffix.
    if (suffix.size() > s.size()) return false;
    return to_lower_ascii(s.substr(s.size() - suffix.size())) == to_lower_ascii(suffix);
}

std::string escape_markup(std::string_view s, std::string_view apostrophe) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the ampersand of an entity just added is not escaped again.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += apostrophe; break;
            default: out.push_back(c);
        }
    }
    return out;
}

bool is_http_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        // Setting bit 0x20 folds upper case onto lower case, and no byte other than a letter lands
        // between "a" and "z" this way.
        bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

namespace {

// Byte length of the White_Space character at s[i], or 0.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
    // Positions past the end read as 0, which matches no pattern, so a cut-off sequence needs no
    // separate check.
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;               // U+0085, U+00A0
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;                 // U+1680
    if (c == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
        return 3;                                                             // U+2000-200A, 2028, 2029, 202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;                 // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;                 // U+3000
    return 0;
}

// Length of the UTF-8 sequence that starts at s[i] (1 for a stray byte).
std::size_t sequence_at(std::string_view s, std::size_t i) {
    unsigned c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // Limited to what is left: a lead byte E2 in last position gives 1, not 3, so callers never
    // step past the end.
    return std::min(n, s.size() - i);
}

}  // namespace

std::string_view trim_whitespace(std::string_view s) {
    // first == s.size() means no visible character has been seen yet. Scanning forward keeps to
    // character boundaries; for "  a b " it ends with first = 2 and last = 5, giving "a b".
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t w = whitespace_at(s, i)) {
            i += w;
            continue;
        }
        std::size_t n = sequence_at(s, i);
        if (first == s.size()) first = i;
        last = i + n;
        i += n;
    }
    return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    // npos marks that no piece is open, so a run of several spaces closes a piece once and adds no
    // empty ones.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t w = whitespace_at(s, i)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += w;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        i += sequence_at(s, i);
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace pw

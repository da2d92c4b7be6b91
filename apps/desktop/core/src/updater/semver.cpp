/*
 * Parses semantic versions strictly and orders them by precedence. SemVer::parse peels the text
 * from the right, first build metadata, then the pre-release, then the three numbers, and fails on
 * any malformed part. The comparison depends on that strictness: it orders numeric identifiers by
 * their text, which works because parse refuses leading zeros.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace pw {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
    // "0" passes but "01" does not. A number above 18446744073709551615 fails in from_chars, so it
    // is refused rather than wrapped.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

bool identifier_ok(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    // Yields at least one piece, and empty ones are kept: "1..2" gives "1", "" and "2". The
    // callers' checks then reject the empty piece.
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    auto bad = [&] { return fail("\"" + std::string(text) + "\" is not a semantic version"); };
    std::string_view rest = text;
    // '+' is cut before '-' is searched for, since build metadata may itself contain hyphens.
    // "1.2.3-rc.1+b-7" becomes "1.2.3-rc.1", then pre {"rc", "1"} and the numbers 1, 2, 3.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return bad();
        rest = rest.substr(0, plus);
    }
    SemVer v;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            std::uint64_t n;
            if (!identifier_ok(id) || (all_digits(id) && !parse_number(id, n))) return bad();
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto nums = split(rest, '.');
    if (nums.size() != 3 || !parse_number(nums[0], v.major) || !parse_number(nums[1], v.minor) ||
        !parse_number(nums[2], v.patch))
        return bad();
    return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    if (pre.empty() || o.pre.empty()) {
        if (pre.empty() == o.pre.empty()) return std::strong_ordering::equal;
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
        const auto &a = pre[i], &b = o.pre[i];
        bool an = all_digits(a), bn = all_digits(b);
        if (an && bn) {
            // The shorter number is the smaller: "9" sorts below "10", where comparing the text
            // first would put it above.
            if (auto c = a.size() <=> b.size(); c != 0) return c;  // no leading zeros
            if (auto c = a <=> b; c != 0) return c;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a <=> b; c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal, so the longer list wins: "rc" sorts below "rc.1".
    return pre.size() <=> o.pre.size();
}

}  // namespace pw

/*
 * Gathers what the fields of one HTTP head say about framing and forwarding, then answers
 * questions about them. RequestHeadRules::add only updates counters and flags, so check gives its
 * verdict after the last field. ConnectionOptions keeps names as views into the caller's text, and
 * drops compares them without regard to ASCII case.
 */
#include "support/http_head_rules.hpp"

#include <boost/beast/http/rfc7230.hpp>

namespace pw {
namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) { return detail::ascii_iequals(a, b); }

}  // namespace

void ConnectionOptions::add(std::string_view value) {
    for (auto token : boost::beast::http::token_list(value)) {
        const std::string_view name(token.data(), token.size());
        // The first 16 names need no allocation; the 17th and later ones go to the vector, so none
        // is lost.
        if (n_ < names_.size())
            names_[n_++] = name;
        else
            more_.push_back(name);
    }
}

bool ConnectionOptions::drops(std::string_view name) const {
    if (iequals(name, "http2-settings")) return true;
    for (std::size_t i = 0; i < n_; ++i)
        if (iequals(name, names_[i])) return true;
    for (const auto& more : more_)
        if (iequals(name, more)) return true;
    return false;
}

void RequestHeadRules::add(std::string_view name, std::string_view value) {
    if (iequals(name, "host")) {
        ++hosts_;
        return;
    }
    if (!iequals(name, "transfer-encoding")) return;
    coded_ = true;
    bool any = false;
    // The flags carry over between calls, so codings split over two fields count like one list.
    while (true) {
        const auto comma = value.find(',');
        std::string_view coding = trim_ows(value.substr(0, comma));
        if (!coding.empty()) {  // empty list elements are allowed and ignored
            any = true;
            // "chunked" takes no parameters; anything after a ";" makes it another coding.
            if (iequals(coding, "chunked")) {
                ++chunked_;
                chunked_last_ = true;
            } else {
                other_ = true;
                chunked_last_ = false;
            }
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (!any) {  // a field without a coding
        other_ = true;
        chunked_last_ = false;
    }
}

std::optional<HeadRefusal> RequestHeadRules::check(unsigned version) const {
    if (hosts_ > 1) return HeadRefusal{400, "Multiple Host headers"};
    if (!coded_) return std::nullopt;
    // Tested before other_: in HTTP/1.1 "gzip, chunked" passes here and gets 501, while "chunked,
    // gzip" gets 400 because chunked is not last.
    if (version < 11 || !chunked_last_ || chunked_ != 1) return HeadRefusal{400, "Invalid Transfer-Encoding"};
    if (other_) return HeadRefusal{501, "Unsupported Transfer-Encoding"};
    return std::nullopt;
}

}  // namespace pw

#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pw {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view s);
// Unicode White_Space at both ends removed (the text is UTF-8).
std::string_view trim_whitespace(std::string_view s);
// The pieces between runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// A name that does not end with ".localhost" gets it appended.
std::string full_domain_name(std::string_view name);
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix);
std::string to_lower_ascii(std::string_view s);
// Text for markup: & < > " become entities and ' becomes `apostrophe` (an entity of the
// caller's choice: "&#39;", "&#x27;" or "&apos;").
std::string escape_markup(std::string_view s, std::string_view apostrophe);
// An HTTP token (method, header name): one or more of the RFC 9110 token characters.
bool is_http_token(std::string_view s);

}  // namespace pw

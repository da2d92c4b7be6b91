#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace pw {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Nesting deeper than this is refused by every JSON reader: dumping and comparing values recurse.
inline constexpr int kMaxJsonDepth = 512;

// Never throws: invalid UTF-8 is replaced by U+FFFD.
std::string dump_json(const ordered_json& j);
std::string dump_json(const json& j);
// ASCII only (every non-ASCII character as \uXXXX), safe to hand to a page's script.
std::string dump_json_ascii(const ordered_json& j);
// Never throws; the error tells where the text is not JSON.
Result<ordered_json> parse_json(std::string_view text);

}  // namespace pw

/*
 * Writes JSON on one line and reads it back as a Result. parse_json checks the nesting of the raw
 * text before the library's parser runs, and turns the parser's exceptions into errors.
 */
#include "support/json.hpp"

namespace pw {

std::string dump_json(const ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_json(const json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string dump_json_ascii(const ordered_json& j) {
    return j.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
}

namespace {

bool too_deep(std::string_view text) {
    int depth = 0;
    // Brackets inside strings must not count, so quotes and backslashes are tracked: an escaped
    // quote does not end the string.
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // 512 open brackets pass; the 513th is refused.
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

Result<ordered_json> parse_json(std::string_view text) {
    if (too_deep(text)) return fail("Invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    try {
        return ordered_json::parse(text);
    } catch (const std::exception& e) {
        return fail(std::string("Invalid JSON: ") + e.what());
    }
}

}  // namespace pw

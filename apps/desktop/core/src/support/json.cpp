#include "support/json.hpp"

namespace pw {

std::string dump_json(const ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_json(const json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string dump_json_ascii(const ordered_json& j) {
    return j.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
}

Result<ordered_json> parse_json(std::string_view text) {
    try {
        return ordered_json::parse(text);
    } catch (const std::exception& e) {
        return fail(std::string("Invalid JSON: ") + e.what());
    }
}

}  // namespace pw

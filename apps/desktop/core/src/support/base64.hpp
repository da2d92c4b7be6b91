#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace pw {

// RFC 4648 Base64, standard alphabet, "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// Strict: canonical padding and zero trailing bits required; no white space.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
Result<std::string> base64_decode_to_string(std::string_view text);

}  // namespace pw

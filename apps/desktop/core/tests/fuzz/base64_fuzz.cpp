// Strict Base64: our decoder against OpenSSL's block codec, and the encoder's round trip.
// The text is canonical Base64 exactly when OpenSSL decodes it and re-encodes it to the same
// text; that is what our decoder must accept, with the same bytes.
#include <openssl/evp.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base64.hpp"

namespace {

std::optional<std::vector<std::uint8_t>> reference_decode(std::string_view text) {
    if (text.empty()) return std::vector<std::uint8_t>{};
    if (text.size() % 4 != 0 || text.size() > INT_MAX / 2) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (static_cast<std::size_t>(n) < pad) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - pad);
    std::string again(4 * ((out.size() + 2) / 3) + 1, '\0');
    const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), out.data(),
                                  static_cast<int>(out.size()));
    again.resize(static_cast<std::size_t>(m));
    if (again != text) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto ours = pw::base64_decode(text);
    auto ref = reference_decode(text);
    if (ours.has_value() != ref.has_value()) std::abort();
    if (ours && *ours != *ref) std::abort();
    if (ours && pw::base64_encode(std::span<const std::uint8_t>(*ours)) != text) std::abort();

    // Any bytes survive encoding and decoding.
    const std::string encoded = pw::base64_encode(text);
    auto back = pw::base64_decode_to_string(encoded);
    if (!back || *back != text) std::abort();
    return 0;
}

/*
 * Converts between bytes and Base64 text with libsodium. Encoding sizes its buffer beforehand and
 * drops the terminator; decoding checks length and alphabet before the library sees the text, then
 * requires that all of it was consumed. Both directions call ensure_sodium before any libsodium
 * function.
 */
#include "support/base64.hpp"

#include <sodium.h>

#include <algorithm>

#include "support/sodium_init.hpp"

namespace pw {

std::string base64_encode(std::span<const std::uint8_t> data) {
    ensure_sodium();
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    // The library's length counts the terminating NUL: 3 bytes become 4 digits, so it reports 5.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(out.size() - 1);  // terminating NUL
    return out;
}

std::string base64_encode(std::string_view data) {
    return base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

namespace {

// libsodium's decoder takes some bytes above 0x7F for digits ("AA\xFD\xFD" gives three
// bytes): only the alphabet and "=" may reach it.
bool alphabet_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    ensure_sodium();
    if (text.empty()) return std::vector<std::uint8_t>{};
    if (text.size() % 4 != 0) return fail("Invalid Base64: length is not a multiple of 4");
    if (!alphabet_only(text)) return fail("Invalid Base64 text");
    // An upper bound that ignores padding: "QQ==" gets 3 bytes here, decodes to 1, and the resize
    // below trims the rest.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an `end` pointer, the decoder may succeed with input left over, hence the comparison
    // with the end of the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail("Invalid Base64 text");
    out.resize(len);
    return out;
}

Result<std::string> base64_decode_to_string(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::unexpected(bytes.error());
    // Bytes are copied unchanged, so the string may hold NULs or invalid UTF-8.
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace pw

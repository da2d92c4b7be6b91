/*
 * Makes random identifiers from libsodium's generator: UUIDs from 16 random bytes, and short names
 * from one draw per character.
 */
#include "support/ids.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <sodium.h>

#include "support/sodium_init.hpp"

namespace pw {

std::string new_uuid_v4() {
    ensure_sodium();
    std::array<std::uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    // The high nibble of byte 6 becomes 4 (version) and the top bits of byte 8 become 10
    // (variant): 0xff turns into 0x4f and 0xbf.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                       b[13], b[14], b[15]);
}

std::string random_lower_alnum(std::size_t count) {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    ensure_sodium();
    std::string out;
    out.reserve(count);
    // A uniform draw avoids the bias of a plain modulo; 36 is the alphabet's length without its
    // final NUL.
    for (std::size_t i = 0; i < count; ++i) out.push_back(kAlphabet[randombytes_uniform(36)]);
    return out;
}

std::string generate_subdomain_suffix() { return random_lower_alnum(6); }

std::string new_webhook_id() { return "wh-" + random_lower_alnum(6); }

}  // namespace pw

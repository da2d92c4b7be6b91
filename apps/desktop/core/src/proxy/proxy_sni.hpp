#pragma once
// Reading the server name from the first bytes of a TLS connection, before the handshake.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pw {

// The largest first record we wait for: a 5-byte header and 16,384 bytes of payload.
inline constexpr std::size_t kMaxFirstRecord = 16389;

// The server name of the first entry of the first usable server_name extension of a
// ClientHello record, or nothing. Pure; never reads past `bytes`.
std::optional<std::string> extract_sni(std::span<const std::uint8_t> bytes);

// How many bytes the first TLS record needs, from what has arrived: 0 when the bytes cannot
// start a handshake record (nothing to wait for), else the record's length with its header,
// capped at kMaxFirstRecord (5 while the header is incomplete).
std::size_t tls_first_record_size(std::span<const std::uint8_t> bytes);

}  // namespace pw

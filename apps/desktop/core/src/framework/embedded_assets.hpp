#pragma once
// The interface's build output as compiled into the program (generated at build time).
#include <cstddef>
#include <span>
#include <string_view>

namespace pw {

struct EmbeddedAsset {
    std::string_view key;         // "/path/in/dist"
    std::string_view compressed;  // Brotli
    std::size_t size;             // bytes once decompressed
};

// Sorted by key.
std::span<const EmbeddedAsset> embedded_assets();
// The policy source expressions of the table's scripts ("'sha256-...'").
std::span<const std::string_view> embedded_script_digests();

}  // namespace pw

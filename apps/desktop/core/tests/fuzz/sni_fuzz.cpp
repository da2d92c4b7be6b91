// The first bytes of an HTTPS connection: extract_sni and tls_first_record_size over them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/proxy_sni.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto name = pw::extract_sni(bytes)) {
        // A name is bytes of the input, and UTF-8.
        const std::string_view all(reinterpret_cast<const char*>(data), size);
        if (all.find(*name) == std::string_view::npos || !pw::is_valid_utf8(*name)) std::abort();
    }
    const std::size_t need = pw::tls_first_record_size(bytes);
    if (need > pw::kMaxFirstRecord) std::abort();
    if ((need == 0) != (size == 0 || data[0] != 22)) std::abort();
    return 0;
}

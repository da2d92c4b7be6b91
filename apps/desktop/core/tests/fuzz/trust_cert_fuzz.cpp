// The trust tool's certificate loader: DER, else PEM text, then the summary it shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certificate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    sorvane::X509Ptr cert = sorvane::parse_certificate(bytes);
    if (!cert) return 0;
    auto trust = sorvane::create_trust(cert.get());
    if (!trust || trust->certificate != cert.get()) std::abort();
    const sorvane::Summary s = sorvane::describe(cert.get());
    if (s.sha256.size() != 32 * 3 - 1) std::abort();
    return 0;
}

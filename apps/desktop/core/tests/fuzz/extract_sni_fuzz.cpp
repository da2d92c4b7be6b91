// libFuzzer target for extract_sni; built by tests/fuzz/build.sh with clang, not by ctest.
#include <cstddef>
#include <cstdint>

#include "proxy/proxy_sni.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto name = pw::extract_sni({data, size});
    if (name && name->size() > size) __builtin_trap();
    (void)pw::tls_first_record_size({data, size});
    return 0;
}

// UTF-8 checks against ICU: is_valid_utf8 must agree with ICU's strict conversion, and
// lossy_utf8 with ICU's conversion that puts U+FFFD for each maximal invalid subpart.
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace {

// The text as UTF-16, with U+FFFD for invalid input when `lossy`; false when strict and invalid.
bool icu_convert(std::string_view s, bool lossy, std::u16string& out) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    std::vector<UChar> buf(s.size() + 1);
    if (lossy)
        u_strFromUTF8WithSub(buf.data(), static_cast<int32_t>(buf.size()), &n, s.data(),
                             static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    else
        u_strFromUTF8(buf.data(), static_cast<int32_t>(buf.size()), &n, s.data(), static_cast<int32_t>(s.size()),
                      &status);
    if (U_FAILURE(status)) return false;
    out.assign(reinterpret_cast<const char16_t*>(buf.data()), static_cast<std::size_t>(n));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    std::u16string strict;
    const bool icu_valid = icu_convert(s, false, strict);
    if (pw::is_valid_utf8(s) != icu_valid) std::abort();

    const std::string lossy = pw::lossy_utf8(s);
    if (!pw::is_valid_utf8(lossy)) std::abort();
    if (icu_valid && lossy != s) std::abort();
    std::u16string replaced;
    if (!icu_convert(s, true, replaced)) std::abort();
    std::string icu_lossy;
    icu::UnicodeString(false, replaced.data(), static_cast<int32_t>(replaced.size())).toUTF8String(icu_lossy);
    if (lossy != icu_lossy) std::abort();
    return 0;
}

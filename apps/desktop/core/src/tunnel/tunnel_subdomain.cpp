/*
 * Turns a domain name into a label that starts with a letter, filtering it by Unicode code point,
 * and joins a generated suffix to it. For example, 1.2.localhost gives the stem t1-2.
 */
#include "tunnel/tunnel_subdomain.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "support/ids.hpp"

namespace pw {

std::string subdomain_stem(std::string_view domain_name) {
    std::string_view name = domain_name;
    while (name.ends_with(".localhost")) name.remove_suffix(std::string_view(".localhost").size());
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    u.toLower(icu::Locale::getRoot());
    std::u32string kept;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i = u.moveIndex32(i, 1);
        if (c == '.') c = '-';
        const auto type = u_charType(c);
        const bool numeric =
            type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric) kept.push_back(static_cast<char32_t>(c));
    }
    if (kept.empty() || !u_hasBinaryProperty(static_cast<UChar32>(kept.front()), UCHAR_ALPHABETIC))
        kept.insert(kept.begin(), U't');
    // The cut comes after the t is put in front, so that t counts towards the 56. The unit is code
    // points, so the UTF-8 text can have more bytes.
    if (kept.size() > 56) kept.resize(56);
    icu::UnicodeString out;
    for (char32_t c : kept) out.append(static_cast<UChar32>(c));
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

std::string generate_subdomain(std::string_view domain_name) {
    return subdomain_stem(domain_name) + "-" + generate_subdomain_suffix();
}

}  // namespace pw

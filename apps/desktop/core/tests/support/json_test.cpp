/*
 * Checks UTF-8 validation and repair, ASCII case and domain suffix handling, and the writing and
 * parsing of JSON. The writers must accept strings with bad bytes and replace those, and the
 * parser must return errors as values, even for input nested deeply enough to exhaust a recursive
 * parser's stack.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace {
// U+FFFD, the replacement character, in UTF-8.
const std::string kRep = "\xEF\xBF\xBD";
}

TEST(Utf8, ValidityAndLossyConversion) {
    // A truncated but so far valid sequence becomes one replacement, while a byte that cannot
    // continue its lead gets its own. E2 82 before A yields one; E0 80 80 yields three, because 80
    // may not follow E0 and then stands alone twice.
    const struct {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"a\x80" "b", false, "a" + kRep + "b"},         // lone continuation
        {"\xC0\x80", false, kRep + kRep},               // overlong NUL
        {"\xC1\xBF", false, kRep + kRep},               // overlong
        {"\xE0\x80\x80", false, kRep + kRep + kRep},    // overlong three-byte
        {"\xED\xA0\x80", false, kRep + kRep + kRep},    // surrogate
        {"\xF4\x90\x80\x80", false, kRep + kRep + kRep + kRep},  // above U+10FFFF
        {"\xF5", false, kRep},
        {"\xFF\xFE", false, kRep + kRep},
        {"\xE2\x82", false, kRep},                      // truncated at the end: one subpart
        {"\xE2\x82" "A", false, kRep + "A"},
        {"\xF0\x9F\x98", false, kRep},
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", false, kRep + "\xF0\x9F\x98\x80"},
        {"\xC3", false, kRep},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (auto& c : cases) {
        EXPECT_EQ(pw::is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
        auto out = pw::lossy_utf8(c.in);
        EXPECT_EQ(out, c.lossy) << testing::PrintToString(c.in);
        EXPECT_TRUE(pw::is_valid_utf8(out));
    }
}

TEST(FullDomainName, AppendsLocalhostUnlessPresentExactly) {
    // The suffix match is case-sensitive and includes the dot, so localhost by itself is extended
    // and shop.LOCALHOST gets a second ending.
    const std::pair<const char*, const char*> cases[] = {
        {"shop", "shop.localhost"},
        {"shop.localhost", "shop.localhost"},
        {"api.shop.localhost", "api.shop.localhost"},
        {"shop.LOCALHOST", "shop.LOCALHOST.localhost"},
        {"localhost", "localhost.localhost"},
        {"", ".localhost"},
        {".localhost", ".localhost"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(pw::full_domain_name(in), out) << in;
}

TEST(AsciiCase, LowersOnlyAscii) {
    EXPECT_EQ(pw::to_lower_ascii("MiXeD-09_\xC3\x89"), "mixed-09_\xC3\x89");
    EXPECT_TRUE(pw::ends_with_ascii_ci("Shop.LocalHost", ".localhost"));
    EXPECT_FALSE(pw::ends_with_ascii_ci("host", ".localhost"));
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
    pw::ordered_json j;
    // C3 opens a two-byte sequence but a space follows, so FF and C3 become one replacement each
    // and the space survives.
    j["body"] = std::string("ok \xFF\xC3 end");
    std::string out;
    ASSERT_NO_THROW(out = pw::dump_json(j));
    EXPECT_EQ(out, "{\"body\":\"ok " + kRep + kRep + " end\"}");
    pw::json plain = {{"k", std::string("\x80")}};
    ASSERT_NO_THROW(out = pw::dump_json(plain));
    EXPECT_EQ(out, "{\"k\":\"" + kRep + "\"}");
}

TEST(Json, OrderedKeepsInsertionOrder) {
    pw::ordered_json j;
    j["zeta"] = 1;
    j["alpha"] = nullptr;
    j["mid"] = "x";
    EXPECT_EQ(pw::dump_json(j), R"({"zeta":1,"alpha":null,"mid":"x"})");
}

TEST(Json, AsciiFormEscapesEverythingOutsideAscii) {
    pw::ordered_json j;
    j["t"] = std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8 bad\xFF </script>");
    std::string out;
    ASSERT_NO_THROW(out = pw::dump_json_ascii(j));
    // unsigned char matters: as signed char, bytes from 0x80 up would be negative and pass the
    // comparison.
    for (unsigned char c : out) EXPECT_LT(c, 0x80) << out;
    EXPECT_NE(out.find("caf\\u00e9"), std::string::npos) << out;
    // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits give d83d
    // and lower ten de00.
    EXPECT_NE(out.find("\\ud83d\\ude00"), std::string::npos) << out;
    EXPECT_NE(out.find("\\u2028"), std::string::npos) << out;
    EXPECT_NE(out.find("bad\\ufffd"), std::string::npos) << out;
    auto back = pw::parse_json(out);
    ASSERT_TRUE(back.has_value());
    // Five bytes are c, a, f and the two of é. The full text would differ from the input, since
    // the bad byte comes back as U+FFFD.
    EXPECT_EQ((*back)["t"].get<std::string>().substr(0, 5), "caf\xC3\xA9");
}

TEST(Json, ParseReturnsErrorsAsValues) {
    const char* bad[] = {"", "{", "{\"a\":}", "[1,2", "nul", "{\"a\":1}}", "\"\xFF\""};
    for (const char* t : bad) {
        auto r = pw::parse_json(t);
        ASSERT_FALSE(r.has_value()) << t;
        EXPECT_TRUE(r.error().message.starts_with("Invalid JSON: ")) << r.error().message;
    }
    auto ok = pw::parse_json(R"({"b":1,"a":[true,null]})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(pw::dump_json(*ok), R"({"b":1,"a":[true,null]})");
}

TEST(Json, DeeplyNestedInputIsRefusedNotACrash) {
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    auto r = pw::parse_json(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Invalid JSON: ")) << r.error().message;
    // Brackets inside strings do not count.
    std::string in_text = "[\"" + std::string(5000, '[') + "\\\"{\"]";
    auto t = pw::parse_json(in_text);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    // A depth of 500 must still be accepted, so the limit lies between that and 200000.
    std::string fine(500, '[');
    fine += std::string(500, ']');
    auto ok = pw::parse_json(fine);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(pw::dump_json(*ok), fine);
}

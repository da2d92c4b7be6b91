#include "support/base64.hpp"

#include <gtest/gtest.h>

TEST(Base64, EncodesTheRfcVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto& [plain, text] : cases) {
        EXPECT_EQ(pw::base64_encode(std::string_view(plain)), text);
        auto back = pw::base64_decode_to_string(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
        EXPECT_EQ(*back, plain);
    }
}

TEST(Base64, RoundTripsEveryByteAndUsesTheStandardAlphabet) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto text = pw::base64_encode(all);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    auto back = pw::base64_decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
    EXPECT_EQ(pw::base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
}

TEST(Base64, RefusesNonCanonicalText) {
    const char* refused[] = {
        "Zg",         // padding missing
        "Zg=",        // padding short
        "Zm8",        // padding missing
        "Zh==",       // non-zero bits after the last byte
        "Zm9=",       // non-zero bits after the last byte
        "Z===",       // one character cannot hold a byte
        "====",       // padding alone
        "Zg==Zg==",   // padding in the middle
        "Zg=a",       // text after padding
        "Zm9v=",      // stray padding
        "Zm9v====",   // padding after a full group
        "Zm9v\n",     // white space
        " Zm9v",      //
        "Zm9v YmFy",  //
        "Zm-v",       // URL-safe alphabet
        "Zm_v",       //
        "Zm9*",       // not Base64 at all
        "AA\xfd\xfd",  // bytes above 0x7F (libsodium alone decodes these)
        "Zm9\xa0",     //
        "\xc3\xa9==",  //
    };
    for (const char* t : refused) {
        std::string_view text(t);
        auto r = pw::base64_decode(text);
        EXPECT_FALSE(r.has_value()) << "accepted: " << text;
    }
    std::string with_nul("Zm9v\0Zm9v", 9);
    EXPECT_FALSE(pw::base64_decode(with_nul).has_value());
    std::string nul_group("Zm\0=", 4);
    EXPECT_FALSE(pw::base64_decode(nul_group).has_value());
}

TEST(Base64, RefusalIsAnErrorMessage) {
    auto r = pw::base64_decode_to_string("Zg");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("Base64"), std::string::npos);
}

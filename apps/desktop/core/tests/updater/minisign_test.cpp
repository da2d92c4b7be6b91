// minisign keys and signatures, and version precedence.
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "testing/updater_server.hpp"
#include "updater/semver.hpp"

namespace pw {
namespace {

using testing::TestSigner;

// The span only points into the string, so whatever is passed must outlive the call that reads it.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns the second line without its newline. It relies on a key file of exactly two lines with a
// final newline: the 2 taken off the length stands for the first newline and the last one.
std::string key_line(const TestSigner& s) {
    auto file = s.public_key_file();
    auto nl = file.find('\n');
    return file.substr(nl + 1, file.size() - nl - 2);
}

TEST(MinisignKey, AcceptsTheKeyFileTheKeyLineAndTheFileInBase64) {
    auto s = TestSigner::generate();
    // 152 Base64 characters hold 112 to 114 bytes, which is the whole two-line key file and not
    // just its key line.
    EXPECT_EQ(s.public_key_setting().size(), 152u);  // the length of the settings' form
    // The last form has blanks before and a newline after it, so surrounding white space must not
    // matter.
    for (const auto& text : {s.public_key_file(), key_line(s), s.public_key_setting(), "  " + s.public_key_setting() + "\n"}) {
        auto k = parse_minisign_public_key(text);
        ASSERT_TRUE(k) << text << ": " << k.error().message;
        EXPECT_EQ(k->key_id, s.key_id);
        EXPECT_EQ(k->key, s.public_key);
    }
}

TEST(MinisignKey, RefusesWhatIsNoKey) {
    auto s = TestSigner::generate();
    auto line = key_line(s);
    std::string wrong_alg = *base64_decode_to_string(line);
    wrong_alg[1] = 'D';
    // Most of these get past one stage and fail at the next: the text with another algorithm byte
    // keeps its right length, the comment line has no key line after it, and cutting four
    // characters off the key line leaves valid Base64 that is three bytes short.
    for (std::string text : {std::string(), std::string("not a key"), base64_encode("Ed0123"),
                             base64_encode(wrong_alg), std::string("untrusted comment: x\n"), line.substr(4)}) {
        auto k = parse_minisign_public_key(text);
        ASSERT_FALSE(k) << text;
        EXPECT_TRUE(k.error().message.starts_with("The update public key is not a minisign public key: "))
            << k.error().message;
    }
}

TEST(MinisignSignature, VerifiesBothAlgorithmsInBothForms) {
    auto s = TestSigner::generate();
    auto key = *parse_minisign_public_key(s.public_key_setting());
    const std::string data = "the new program";
    for (bool prehashed : {true, false}) {
        auto file = s.sign(data, prehashed);
        // The same signature is read as plain file text and as that file in Base64, the form the
        // update manifest carries.
        for (const auto& text : {file, base64_encode(file)}) {
            auto sig = parse_minisign_signature(text);
            ASSERT_TRUE(sig) << sig.error().message;
            EXPECT_EQ(sig->prehashed, prehashed);
            EXPECT_EQ(sig->trusted_comment, "timestamp:1765843200\tfile:pondwisp-desktop");
            EXPECT_TRUE(verify_minisign(key, *sig, bytes(data))) << prehashed;
        }
    }
}

TEST(MinisignSignature, RefusesEveryMismatch) {
    auto s = TestSigner::generate();
    auto key = *parse_minisign_public_key(s.public_key_file());
    const std::string data = "the new program";

    auto other = TestSigner::generate();
    auto same_id = TestSigner::generate();
    // Only the id is replaced and the key pair stays different, so the comparison of ids passes
    // and the cryptographic check has to refuse it.
    same_id.key_id = s.key_id;  // a different key claiming the configured key's id

    auto comment_changed = s.sign(data);
    auto at = comment_changed.find("timestamp:1765843200");
    // Both texts are 20 characters long, so the file keeps its layout and still parses; only the
    // signature over the comment no longer fits.
    comment_changed.replace(at, 20, "timestamp:1765843201");

    // The expected errors also fix the order of the checks: the key id first, then the trusted
    // comment, then the data. A forged id would fail on the data as well, yet the comment is what
    // gets reported.
    struct Case {
        std::string name, signature, data, error;
    } cases[] = {
        {"tampered data", s.sign(data), "the new program!", "The update's signature does not match the downloaded file"},
        {"legacy, tampered data", s.sign(data, false), "The new program", "The update's signature does not match the downloaded file"},
        {"other key id", other.sign(data), data,
         "The update is signed with key " + minisign_key_id_text(other.key_id) + ", not with the configured key " +
             minisign_key_id_text(s.key_id)},
        {"forged key id", same_id.sign(data), data, "The update signature's trusted comment is not signed by the configured key"},
        {"trusted comment changed", comment_changed, data, "The update signature's trusted comment is not signed by the configured key"},
    };
    for (const auto& c : cases) {
        // Parsing has to succeed in each case, because these files are well formed and only
        // verification can tell that they do not match.
        auto sig = parse_minisign_signature(c.signature);
        ASSERT_TRUE(sig) << c.name;
        auto v = verify_minisign(key, *sig, bytes(c.data));
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().message, c.error) << c.name;
    }
}

TEST(MinisignSignature, RefusesMalformedFiles) {
    auto s = TestSigner::generate();
    auto good = s.sign("x");
    std::vector<std::string> lines;
    // Collects the lines that end in a newline; text after the last newline would be left out, and
    // the count below would then show it.
    for (std::size_t from = 0, nl; (nl = good.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(good.substr(from, nl - from));
    ASSERT_EQ(lines.size(), 4u);
    std::string bad_alg = *base64_decode_to_string(lines[1]);
    bad_alg[1] = 'x';
    // After the empty and the garbage text come a file cut after two lines, one with an altered
    // algorithm byte, one whose last line decodes to too few bytes, and Base64 text that holds no
    // signature file.
    for (std::string text : {std::string(), std::string("garbage"), lines[0] + "\n" + lines[1] + "\n",
                             lines[0] + "\n" + base64_encode(bad_alg) + "\n" + lines[2] + "\n" + lines[3] + "\n",
                             lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + base64_encode("short") + "\n",
                             base64_encode("not a signature file")}) {
        auto sig = parse_minisign_signature(text);
        ASSERT_FALSE(sig) << text;
        EXPECT_TRUE(sig.error().message.starts_with("The update signature is not a minisign signature: "));
    }
}

TEST(SemVer, OrdersByPrecedence) {
    // Each is below the next.
    const char* ordered[] = {"0.1.29", "0.1.30", "0.1.31", "0.2.0", "1.0.0-alpha", "1.0.0-alpha.1",
                             "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0", "2.0.0", "10.0.0"};
    // Only neighbours are compared. Numeric parts must count as numbers: as text, "beta.11" would
    // sort before "beta.2" and "10.0.0" before "2.0.0".
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
        EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    }
    // Build metadata takes no part in precedence, so two versions that differ only there are
    // equal.
    EXPECT_EQ(*SemVer::parse("0.1.30+build.7"), *SemVer::parse("0.1.30"));
}

TEST(SemVer, RefusesWhatIsNoVersion) {
    // Among the less obvious ones, numbers may have no leading zero, in the core or in a
    // pre-release part, and a "-", "+" or "." must be followed by a non-empty identifier. The "v"
    // prefix and the leading blank show that nothing is stripped first.
    for (const char* t : {"", "0.1", "0.1.30.1", "01.1.30", "0.1.x", "v0.1.31", "0.1.30-", "0.1.30-01", "0.1.30+",
                          "0.1.30-a..b", " 0.1.30"}) {
        auto v = SemVer::parse(t);
        ASSERT_FALSE(v) << t;
        EXPECT_EQ(v.error().message, "\"" + std::string(t) + "\" is not a semantic version");
    }
}

}  // namespace
}  // namespace pw

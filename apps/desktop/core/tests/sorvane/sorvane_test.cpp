// Test kind: integration
// The trust prompt's outcomes that need no display.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "support/base64.hpp"
#include "testing/sorvane_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using pw::testing::run_sorvane;

namespace {

// GoogleTest builds a new fixture for each test, so the directory and the certificate are made
// afresh each time.
class SorvaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        cert = pw::testing::make_self_signed("Sorvane Test CA");
    }
    fs::path file(const std::string& name, const std::string& content) {
        return pw::testing::write_temp_file(dir, name, content);
    }
    // No display: a parsed certificate gets as far as the panel and stops there.
    pw::ProcessOutput run(const std::vector<std::string>& args) { return run_sorvane(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}); }

    pw::testing::TempDir tmp{"sorvane"};
    fs::path dir;
    pw::testing::SelfSigned cert;
};

// Doubles as the sign of a successful parse: unreadable and unparsable files end with messages of
// their own, so this text shows that the input was accepted up to the panel.
constexpr const char* kNoPanel = "Error: Cannot show trust panel: no display\n";

TEST_F(SorvaneTest, OutcomesWithoutDisplay) {
    std::string crlf;
    // Puts a carriage return before each newline, so "AB\n" turns into "AB\r\n".
    for (char c : cert.pem) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Nobody opens the writing end, so a plain blocking open for reading would hang here; the
    // expected error shows that the program gives up on such a path instead.
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The files are written while this table is initialised, before the first case runs, so each
    // needs a name of its own in the shared directory. The large one holds 1048577 bytes, one more
    // than 1 MiB, and is expected to fail as unreadable, not as unparsable.
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"no argument", {}, "Usage: Sorvane <certificate-path>\n"},
        {"missing file", {(dir / "nope.crt").string()}, "Error: Cannot read certificate file at " + (dir / "nope.crt").string() + "\n"},
        {"directory", {dir.string()}, "Error: Cannot read certificate file at " + dir.string() + "\n"},
        {"fifo", {fifo.string()}, "Error: Cannot read certificate file at " + fifo.string() + "\n"},
        {"device", {"/dev/zero"}, "Error: Cannot read certificate file at /dev/zero\n"},
        {"too large", {file("big.crt", std::string((1 << 20) + 1, 'A')).string()},
         "Error: Cannot read certificate file at " + (dir / "big.crt").string() + "\n"},
        {"empty file", {file("empty.crt", "").string()}, "Error: Cannot parse certificate\n"},
        {"header line before the block", {file("hdr.crt", "Subject: CN = Test CA\n" + cert.pem).string()},
         "Error: Cannot parse certificate\n"},
        {"key block beside the certificate", {file("key.crt", cert.pem + cert.key_pem).string()},
         "Error: Cannot parse certificate\n"},
        {"DER with trailing bytes", {file("trail.der", cert.der + "x").string()}, "Error: Cannot parse certificate\n"},
        {"DER", {file("c.der", cert.der).string()}, kNoPanel},
        {"PEM", {file("c.pem", cert.pem).string()}, kNoPanel},
        {"CRLF PEM", {file("crlf.pem", crlf).string()}, kNoPanel},
        {"bare Base64", {file("b64.crt", pw::base64_encode(cert.der)).string()}, kNoPanel},
        {"one-line PEM",
         {file("line.pem", "-----BEGIN CERTIFICATE-----" + pw::base64_encode(cert.der) + "-----END CERTIFICATE-----")
              .string()},
         kNoPanel},
        {"extra arguments ignored", {file("c2.der", cert.der).string(), "--ignored"}, kNoPanel},
    };
    for (const auto& c : cases) {
        // Adds the case's name to failures in this pass of the loop, which otherwise all point at
        // the same lines.
        SCOPED_TRACE(c.name);
        auto out = run(c.args);
        // Without a display even an accepted certificate ends in exit code 1, so stderr is what
        // tells the cases apart; it is compared whole, and an additional warning would fail the
        // test.
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.stdout_text, "");
        EXPECT_EQ(out.stderr_text, c.err);
    }
}

}  // namespace

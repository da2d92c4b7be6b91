// Test kind: e2e
// Headless Chromium against the proxy: its real ClientHello (large, post-quantum key shares)
// and a page loaded over HTTPS through an on-the-fly certificate.
#include "proxy/proxy_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/proxy_sni.hpp"
#include "support/process.hpp"
#include "testing/proxy_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pw::testing::ProxyHarness;
using pw::testing::ScriptedUpstream;

namespace {

// Lets the tests skip, or fall back to a weaker check, where a program isn't installed.
bool have(const char* program) { return pw::find_program(program).has_value(); }

// The timeout command ends a hung browser after 90 seconds. QUIC is off so that HTTPS goes over
// TCP, where the listeners are, and the background features are off to keep the browser's own
// traffic out. Chromium refuses to run as root without --no-sandbox.
std::vector<std::string> chromium_argv(const fs::path& profile, const std::string& url, bool ignore_cert_errors) {
    std::vector<std::string> argv = {"timeout", "90", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--disable-quic", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile.string()};
    if (ignore_cert_errors) argv.push_back("--ignore-certificate-errors");
    // Prints the loaded page to stdout, where the second test looks for its text.
    argv.push_back("--dump-dom");
    argv.push_back(url);
    return argv;
}

}  // namespace

// The hello Chromium sends, caught by a raw listener: one record, read whole by the proxy
// before the handshake, and extract_sni finds the name in it.
TEST(ProxyChromium, RealHelloCarriesTheName) {
    if (!have("chromium")) GTEST_SKIP() << "chromium is not installed";
    std::mutex mu;
    // Declared before the listener whose handler writes to it, so it is destroyed after the
    // listener.
    std::string captured;
    ScriptedUpstream raw([&](int fd, ScriptedUpstream&) {
        std::string got;
        char buf[65536];
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            // A quiet 200 ms ends the capture once something has arrived; before that it only
            // means waiting on, up to the 10 seconds.
            if (::poll(&p, 1, 200) <= 0) {
                if (!got.empty()) break;
                continue;
            }
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            auto bytes = reinterpret_cast<const std::uint8_t*>(got.data());
            // A large hello can arrive in several pieces. Zero means the size isn't known yet;
            // otherwise reading goes on until the buffer holds the whole record.
            auto want = pw::tls_first_record_size({bytes, got.size()});
            if (want && got.size() >= want) break;
        }
        std::lock_guard lock(mu);
        // The browser may connect more than once; the first hello is kept.
        if (captured.empty()) captured = got;
    });
    pw::testing::TempDir dir;
    auto out = pw::run_process(
        chromium_argv(dir.path() / "profile", "https://myapp.localhost:" + std::to_string(raw.port()) + "/", true));
    // Only the launch is checked, not the exit code: the listener never answers the handshake, so
    // no page can load.
    ASSERT_TRUE(out) << out.error().message;
    std::lock_guard lock(mu);
    ASSERT_FALSE(captured.empty()) << out->stderr_text;
    auto bytes = reinterpret_cast<const std::uint8_t*>(captured.data());
    const std::size_t record = pw::tls_first_record_size({bytes, captured.size()});
    ASSERT_GE(captured.size(), record);
    std::cout << "Chromium ClientHello record: " << record << " bytes\n";
    // Passes just the first record, leaving out bytes that may have come after it.
    EXPECT_EQ(pw::extract_sni({bytes, record}), "myapp.localhost");
}

// A page through the proxy over HTTPS, the certificate issued on the fly. With an NSS
// database that trusts the test CA, Chromium verifies the chain itself.
TEST(ProxyChromium, LoadsAPageThroughTheOnTheFlyCertificate) {
    if (!have("chromium")) GTEST_SKIP() << "chromium is not installed";
    // Without certutil the test still covers loading the page, but the browser is told to ignore
    // certificate errors.
    const bool verify = have("certutil");
    auto ca = pw::testing::TestCa::create();
    ScriptedUpstream up([](int fd, ScriptedUpstream& self) {
        // Serves several requests on one connection. As it stays open after a reply,
        // Content-Length is what tells the browser where the body ends.
        for (;;) {
            auto req = self.read_request(fd);
            if (req.empty()) return;
            const std::string body = "<html><body><p id=\"m\">served through pondwisp</p></body></html>";
            pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    });
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    ProxyHarness h({}, false);
    // The CA and the route are written before start(), so they are in place when the proxy comes
    // up.
    pw::testing::write_mirror(h.cfg.mirror_dir, ca);
    std::ofstream(h.cfg.routes_path) << "myapp.localhost:" << up.port();
    h.start();

    pw::ProcessOptions opts;
    const fs::path home = h.dir.path() / "home";
    // Chromium on Linux looks for the user's NSS database here under HOME, so pointing HOME at the
    // test directory leaves the real user's database alone.
    fs::create_directories(home / ".pki" / "nssdb");
    opts.extra_env.emplace_back("HOME", home.string());
    if (verify) {
        const std::string db = "sql:" + (home / ".pki" / "nssdb").string();
        // Creates the database, which must exist before the next command can add to it.
        auto made = pw::run_process({"certutil", "-d", db, "-N", "--empty-password"});
        ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error().message);
        // The C in the first trust field makes this a trusted issuer of TLS server certificates;
        // the email and code signing fields stay empty.
        auto added = pw::run_process(
            {"certutil", "-d", db, "-A", "-n", "PondWisp test CA", "-t", "C,,", "-i", (h.cfg.mirror_dir / "ca.crt").string()});
        ASSERT_TRUE(added && added->success()) << (added ? added->stderr_text : added.error().message);
    }
    auto out = pw::run_process(
        chromium_argv(h.dir.path() / "profile", "https://myapp.localhost:" + std::to_string(h.https_port()) + "/",
                      !verify),
        opts);
    ASSERT_TRUE(out) << out.error().message;
    // The text exists only in the upstream's reply, so finding it proves the whole path from
    // browser to upstream and back.
    EXPECT_NE(out->stdout_text.find("served through pondwisp"), std::string::npos)
        << "stdout: " << out->stdout_text << "\nstderr: " << out->stderr_text;
    EXPECT_TRUE(logs.contains("HTTPS request for: myapp.localhost"));
    EXPECT_TRUE(logs.contains("Generated on-the-fly certificate for domain: myapp.localhost"));
    ASSERT_FALSE(up.requests().empty());
    // The browser doesn't send this header, so it comes from the proxy, telling an upstream
    // reached over plain HTTP that the client used HTTPS.
    EXPECT_NE(up.requests()[0].find("X-Forwarded-Proto: https"), std::string::npos);
}

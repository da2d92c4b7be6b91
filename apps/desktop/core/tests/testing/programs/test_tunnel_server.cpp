// pondwisp-test-tunnel-server: the tests' tunnel server as a program, for end-to-end runs of
// the application and its interface. It speaks the tunnel protocol on 127.0.0.1, answers each
// tunnel "connected" with http://<subdomain>.tunnel.localhost:<public port>, and relays every
// HTTP request to that public port through the tunnel its Host names.
//
//   pondwisp-test-tunnel-server [--port N] [--public-port N] [--tls-dir DIR]
//                               [--answer-timeout-ms N] [--quiet]
//
//   --port N          WebSocket port (default: a free one)
//   --public-port N   public HTTP port (default: a free one)
//   --tls-dir DIR     wss:// with a certificate for "localhost" from the CA DIR/ca.pem +
//                     DIR/ca-key.pem, which is made there when missing (default: plain ws://)
//   --answer-timeout-ms N  how long a public request waits for the tunnel's answer (60000)
//   --quiet           no log lines on standard error
//
// Once listening it prints one line on standard output and runs until SIGINT or SIGTERM:
//   ready server_url=wss://localhost:41234 public_port=41235 ca_file=DIR/ca.pem
// (without ca_file for ws://). Point the application at it with
//   PONDWISP_TEST_TUNNEL_SERVER=<server_url> PONDWISP_TEST_TUNNEL_CA=<ca_file>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <string_view>

#include "support/owned_files.hpp"
#include "testing/tunnel_fixtures.hpp"

namespace fs = std::filesystem;
using namespace pw::testing;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "pondwisp-test-tunnel-server: " << why << "\n"
              << "usage: pondwisp-test-tunnel-server [--port N] [--public-port N] [--tls-dir DIR]"
                 " [--answer-timeout-ms N] [--quiet]\n";
    std::exit(2);
}

unsigned long number(const char* text, unsigned long max, const std::string& option) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > max) usage("bad value for " + option + ": " + text);
    return v;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The CA of DIR, made and stored there when it is not.
TestCa load_or_make_ca(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path cert = dir / "ca.pem", key = dir / "ca-key.pem";
    if (fs::is_regular_file(cert) && fs::is_regular_file(key)) {
        TestCa ca;
        ca.cert_pem = read_file(cert);
        ca.key_pem = read_file(key);
        if (!ca.cert_pem.empty() && !ca.key_pem.empty()) return ca;
    }
    TestCa ca = TestCa::create();
    if (!pw::write_owned_file(key, ca.key_pem, 0600) || !pw::write_owned_file(cert, ca.cert_pem, 0644))
        usage("cannot write the CA into " + dir.string());
    return ca;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0, public_port = 0;
    std::optional<fs::path> tls_dir;
    auto answer_timeout = std::chrono::milliseconds(60000);
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--port")
            port = static_cast<std::uint16_t>(number(value(), 65535, a));
        else if (a == "--public-port")
            public_port = static_cast<std::uint16_t>(number(value(), 65535, a));
        else if (a == "--tls-dir")
            tls_dir = fs::absolute(value());
        else if (a == "--answer-timeout-ms")
            answer_timeout = std::chrono::milliseconds(number(value(), 3600000, a));
        else if (a == "--quiet")
            quiet = true;
        else
            usage("unknown argument " + a);
    }

    // Signals are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        std::shared_ptr<boost::asio::ssl::context> tls;
        if (tls_dir) tls = TestCa::server_context(load_or_make_ca(*tls_dir).issue("localhost"));
        TestTunnelServer server(tls, port);
        std::mutex log_mu;
        if (!quiet)
            server.set_relay_log([&log_mu](const std::string& line) {
                std::lock_guard lk(log_mu);
                std::cerr << "[test-tunnel-server] " << line << std::endl;
            });
        const std::uint16_t bound_public = server.start_relay(public_port, answer_timeout);
        std::string ready = "ready server_url=" + server.url() + " public_port=" + std::to_string(bound_public);
        if (tls_dir) ready += " ca_file=" + (*tls_dir / "ca.pem").string();
        std::cout << ready << std::endl;
        int sig = 0;
        sigwait(&stop, &sig);
        if (!quiet) std::cerr << "[test-tunnel-server] stopping" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "pondwisp-test-tunnel-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

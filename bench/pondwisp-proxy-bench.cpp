// Benchmark driver for the local domain proxy.
//
//   pondwisp-proxy-bench certs <dir> <name>
//       Writes a P-256 CA and a leaf for <name> into <dir>, laid out as the proxy's certificate
//       mirror (ca.crt, ca.key, domains/<name>/cert.pem and key.pem), plus fullchain.pem and
//       leaf.key for the peer servers, so every server shows the same chain.
//   pondwisp-proxy-bench serve <mirror> <routes> <http-port> <https-port> <threads>
//       Runs the proxy on 127.0.0.1 with <threads> connection loops (the listeners and the
//       routes watcher on one more thread) until SIGINT or SIGTERM. Prints "ready <http> <https>"
//       once both listeners are bound. The names under <mirror>/domains are loaded into the TLS
//       configuration cache first.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/proxy_service.hpp"
#include "certs/x509.hpp"
#include "support/owned_files.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

int usage() {
    std::fputs("usage: pondwisp-proxy-bench certs <dir> <name>\n"
               "       pondwisp-proxy-bench serve <mirror> <routes> <http-port> <https-port> <threads>\n",
               stderr);
    return 2;
}

int die(const std::string& what) {
    std::fprintf(stderr, "pondwisp-proxy-bench: %s\n", what.c_str());
    return 1;
}

template <class T>
bool parse_number(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

int make_certs(const fs::path& dir, const std::string& name) {
    const std::time_t now = std::time(nullptr);
    auto ca_key = pw::x509::generate_key();
    if (!ca_key) return die(ca_key.error().message);
    auto ca = pw::x509::make_ca(*ca_key, pw::x509::CaProfile::fresh, now);
    if (!ca) return die(ca.error().message);
    auto ca_pem = pw::x509::certificate_pem(*ca);
    auto ca_key_pem = pw::x509::private_key_pem(*ca_key);
    if (!ca_pem || !ca_key_pem) return die("cannot encode the CA");
    auto leaf = pw::x509::issue_leaf(name, *ca_pem, *ca_key_pem, now, pw::x509::LeafNames::exact_only);
    if (!leaf) return die(leaf.error().message);

    std::error_code ec;
    fs::create_directories(dir / "domains" / name, ec);
    if (ec) return die(dir.string() + ": " + ec.message());
    // The proxy only reads a private mirror.
    fs::permissions(dir, fs::perms::owner_all, ec);
    if (ec) return die(dir.string() + ": " + ec.message());
    const fs::path leaf_dir = dir / "domains" / name;
    struct File {
        fs::path path;
        const std::string& text;
        unsigned mode;
    };
    const std::string fullchain = leaf->cert_pem + *ca_pem;
    for (const File& f : {File{dir / "ca.crt", *ca_pem, 0644}, File{dir / "ca.key", *ca_key_pem, 0600},
                          File{leaf_dir / "cert.pem", leaf->cert_pem, 0644},
                          File{leaf_dir / "key.pem", leaf->key_pem, 0600},
                          File{dir / "fullchain.pem", fullchain, 0644}, File{dir / "leaf.key", leaf->key_pem, 0600}}) {
        if (auto w = pw::write_file_atomic(f.path, f.text, f.mode); !w)
            return die(f.path.string() + ": " + w.error().message);
    }
    return 0;
}

int serve(const fs::path& mirror, const fs::path& routes, std::uint16_t http_port, std::uint16_t https_port,
          unsigned threads) {
    asio::io_context ioc(1);
    pw::ProxyConfig cfg;
    cfg.connection_threads = threads;
    cfg.http_port = http_port;
    cfg.https_port = https_port;
    cfg.routes_path = routes;
    cfg.mirror_dir = mirror;
    auto proxy = pw::ProxyService::create(ioc.get_executor(), cfg);
    // Fill the TLS configuration cache with the mirror's names before the first connection, so
    // the measured path is the cached one from the first request on.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(mirror / "domains", ec)) {
        const std::string name = entry.path().filename().string();
        if (!pw::get_tls_config_blocking(name, name, proxy->tls_configs, cfg, {}))
            return die(name + ": no TLS configuration from the mirror");
    }
    if (ec) return die((mirror / "domains").string() + ": " + ec.message());
    asio::co_spawn(ioc, pw::ProxyService::start(proxy), asio::detached);

    // Tell the script once both listeners are bound.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(ioc);
            while (proxy->http_port() == 0 || proxy->https_port() == 0) {
                t.expires_after(std::chrono::milliseconds(10));
                co_await t.async_wait(asio::use_awaitable);
            }
            std::printf("ready %u %u\n", proxy->http_port(), proxy->https_port());
            std::fflush(stdout);
        },
        asio::detached);

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

    ioc.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "certs") return make_certs(fs::path(args[1]), std::string(args[2]));
    if (args.size() == 6 && args[0] == "serve") {
        std::uint16_t http_port = 0, https_port = 0;
        unsigned threads = 0;
        if (!parse_number(args[3], http_port) || !parse_number(args[4], https_port) ||
            !parse_number(args[5], threads) || threads == 0)
            return usage();
        return serve(fs::path(args[1]), fs::path(args[2]), http_port, https_port, threads);
    }
    return usage();
}

// The local domain proxy alone, for benchmarks (bench/proxy.sh):
//   pondwisp-proxy-bench --http-port P --https-port Q --routes FILE --mirror DIR [--threads N]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "services/proxy_service.hpp"

int main(int argc, char** argv) {
    pw::ProxyConfig cfg;
    int threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--http-port") cfg.http_port = static_cast<std::uint16_t>(std::stoi(v));
        else if (k == "--https-port") cfg.https_port = static_cast<std::uint16_t>(std::stoi(v));
        else if (k == "--routes") cfg.routes_path = v;
        else if (k == "--mirror") cfg.mirror_dir = v;
        else if (k == "--threads") threads = std::max(1, std::stoi(v));
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    boost::asio::io_context ioc(threads);
    auto proxy = pw::ProxyService::create(ioc.get_executor(), cfg);
    boost::asio::co_spawn(ioc, pw::ProxyService::start(proxy), boost::asio::detached);
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { ioc.stop(); });
    proxy.reset();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    std::_Exit(0);
}

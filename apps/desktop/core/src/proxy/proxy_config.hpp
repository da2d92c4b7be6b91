#pragma once
// Fixed values of the local domain proxy. The defaults are the production values; tests use
// port 0, temporary paths and short time-outs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "routes/routes_service.hpp"

namespace pw {

struct ProxyConfig {
    std::uint16_t http_port = 8080;
    std::uint16_t https_port = 8443;
    std::filesystem::path routes_path = kRoutesPath;
    std::filesystem::path mirror_dir = "/tmp/pondwisp-certs";
    std::chrono::milliseconds watch_interval{1000};
    // Ports the helper daemon forwards to the listeners (80 to HTTP, 443 to HTTPS): a route to
    // one of them, as to a listener's own port, would lead back here.
    std::vector<std::uint16_t> forwarded_ports{80, 443};
    // Event loops that accept and serve the connections, one thread each; 0: from the processors
    // this process may run on (see connection_thread_count).
    unsigned connection_threads = 0;

    // Steps of a forwarded request, each measured on its own.
    std::chrono::milliseconds connect_timeout{5000};         // per upstream address
    std::chrono::milliseconds request_body_timeout{30000};   // 408 "Request body timeout"
    std::chrono::milliseconds upstream_head_timeout{60000};  // 504 "Request to target timed out"
    std::chrono::milliseconds response_body_timeout{120000}; // 504 "Response body timeout"

    // Our own limits on client connections (a slow or idle client must not live for ever).
    std::chrono::milliseconds header_timeout{30000};        // first request head on a connection
    std::chrono::milliseconds idle_timeout{120000};         // between requests on a kept-alive connection
    std::chrono::milliseconds client_write_timeout{60000};  // an answer's write without progress
    std::chrono::milliseconds tls_hello_timeout{10000};     // the whole first TLS record
    std::chrono::milliseconds tls_handshake_timeout{10000};
    std::chrono::milliseconds accept_retry_delay{100};      // after a transient accept error

    std::size_t max_header_bytes = 64 * 1024;                    // 431 above
    std::uint64_t max_request_body = 256ull * 1024 * 1024;       // 413 above
    std::uint64_t max_response_body = 512ull * 1024 * 1024;      // 502 above
    std::size_t tls_cache_capacity = 1024;                       // oldest entry dropped beyond
    std::size_t max_on_the_fly_folders = 256;                    // least recently used removed beyond
    std::chrono::milliseconds ca_recheck_interval{1000};         // cached leaves trust the CA files that long
};

}  // namespace pw

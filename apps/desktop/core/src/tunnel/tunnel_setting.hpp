#pragma once
// The tunnel server of one run. Tests point the application at their own server with the
// environment variable PONDWISP_TEST_TUNNEL_SERVER (a ws:// or wss:// URL without path) and
// may name one extra CA to trust for it with PONDWISP_TEST_TUNNEL_CA (a PEM file). Without the
// first, the compiled-in server and the system's roots are used and the second is ignored.
// Verification of the server's certificate and host name stays on in every case.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

namespace pw {

inline constexpr const char* kTestTunnelServerEnv = "PONDWISP_TEST_TUNNEL_SERVER";
inline constexpr const char* kTestTunnelCaEnv = "PONDWISP_TEST_TUNNEL_CA";

struct TunnelServerSetting {
    std::string server_url;
    // The client TLS context for wss; null means the system's roots.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Why the extra CA was left out, when it was named but could not be used.
    std::optional<std::string> ca_error;
};

// From the two values, each null when unset (an empty text counts as unset).
TunnelServerSetting tunnel_server_setting(const char* server_url, const char* ca_file);
// From the environment, read when called (start-up calls it once).
TunnelServerSetting tunnel_server_setting_from_env();

}  // namespace pw

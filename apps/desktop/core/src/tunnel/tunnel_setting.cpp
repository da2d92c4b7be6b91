/*
 * Settles which server URL to use and, when a CA file comes with a given URL, builds a TLS context
 * that holds that extra CA. Failing to load the CA does not stop the run: the URL stays set, tls
 * stays null and ca_error says why.
 */
#include "tunnel/tunnel_setting.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/log_targets.hpp"
#include "support/tls_client.hpp"
#include "tunnel/tunnel_client.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace pw {

namespace {

bool given(const char* v) { return v != nullptr && *v != '\0'; }

}  // namespace

TunnelServerSetting tunnel_server_setting(const char* server_url, const char* ca_file) {
    TunnelServerSetting out;
    if (!given(server_url)) {
        out.server_url = std::string(kTunnelServerUrl);
        return out;
    }
    out.server_url = server_url;
    if (!given(ca_file)) return out;
    std::ifstream in(ca_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that did not open leaves the input stream in a failed state, while an empty one is
    // caught by the test on the text.
    if (!in || text.str().empty()) {
        out.ca_error = std::string("cannot read ") + ca_file;
        return out;
    }
    auto ctx = make_system_tls_context(log_targets::kTunnelClient);
    boost::system::error_code ec;
    ctx->add_certificate_authority(boost::asio::buffer(text.str()), ec);
    if (ec) {
        out.ca_error = std::string(ca_file) + ": " + ec.message();
        return out;
    }
    out.tls = std::move(ctx);
    return out;
}

TunnelServerSetting tunnel_server_setting_from_env() {
    return tunnel_server_setting(std::getenv(kTestTunnelServerEnv), std::getenv(kTestTunnelCaEnv));
}

}  // namespace pw

/*
 * Builds the shared client-side TLS context for outgoing connections.
 */
#include "support/tls_client.hpp"

#include <openssl/ssl.h>

#include "support/log.hpp"

namespace pw {

std::shared_ptr<boost::asio::ssl::context> make_system_tls_context(std::string_view log_target) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    // Failing to load the roots is only logged; the context is still returned and peer
    // verification stays on.
    if (ec) logger(log_target).warn("Failed to load the system root certificates: {}", ec.message());
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
}

}  // namespace pw

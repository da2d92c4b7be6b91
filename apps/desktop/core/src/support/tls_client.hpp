#pragma once
// TLS for outgoing connections.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

namespace pw {

// A client context verifying against the system's roots, TLS 1.2 or later. Each connection
// still sets the name it expects (SNI and the certificate's host name). A failure to load the
// roots is logged under `log_target`.
std::shared_ptr<boost::asio::ssl::context> make_system_tls_context(std::string_view log_target);

}  // namespace pw

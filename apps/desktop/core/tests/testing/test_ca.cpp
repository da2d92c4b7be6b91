#include "testing/test_ca.hpp"

#include <ctime>
#include <fstream>
#include <stdexcept>

#include "certs/x509.hpp"

namespace pw::testing {
namespace asio = boost::asio;
namespace fs = std::filesystem;

TestCa TestCa::create() {
    auto key = x509::generate_key();
    if (!key) throw std::runtime_error(key.error().message);
    auto ca = x509::make_ca(*key, x509::CaProfile::fresh, std::time(nullptr));
    if (!ca) throw std::runtime_error(ca.error().message);
    TestCa out;
    out.cert_pem = x509::certificate_pem(*ca).value();
    out.key_pem = x509::private_key_pem(*key).value();
    return out;
}

TestCa::Leaf TestCa::issue(const std::string& name, std::chrono::seconds issued_at_offset) const {
    auto issued = x509::issue_leaf(name, cert_pem, key_pem, std::time(nullptr) + issued_at_offset.count());
    if (!issued) throw std::runtime_error(issued.error().message);
    return Leaf{issued->cert_pem, issued->key_pem};
}

std::shared_ptr<asio::ssl::context> TestCa::client_context() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->add_certificate_authority(asio::buffer(cert_pem));
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

std::shared_ptr<asio::ssl::context> TestCa::server_context(const Leaf& leaf) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(leaf.cert_pem));
    ctx->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    return ctx;
}

void write_mirror(const fs::path& mirror, const TestCa& ca) {
    fs::create_directories(mirror);
    fs::permissions(mirror, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(mirror / "ca.crt") << ca.cert_pem;
    std::ofstream(mirror / "ca.key") << ca.key_pem;
}

}  // namespace pw::testing

#pragma once
// A CA made at test start, leaves signed by it, TLS contexts around them, and the private
// certificate mirror the proxy reads.
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace pw::testing {

struct TestCa {
    std::string cert_pem;
    std::string key_pem;

    static TestCa create();
    struct Leaf {
        std::string cert_pem;
        std::string key_pem;
    };
    // A leaf for `name`; `issued_at_offset` shifts its validity (365 days from then).
    Leaf issue(const std::string& name, std::chrono::seconds issued_at_offset = std::chrono::seconds(0)) const;
    // A client context trusting only this CA.
    std::shared_ptr<boost::asio::ssl::context> client_context() const;
    static std::shared_ptr<boost::asio::ssl::context> server_context(const Leaf& leaf);
};

// Creates `mirror` (mode 0700) with ca.crt and ca.key of `ca`.
void write_mirror(const std::filesystem::path& mirror, const TestCa& ca);

}  // namespace pw::testing

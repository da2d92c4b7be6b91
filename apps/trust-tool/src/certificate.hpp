#pragma once
// Reading and describing the certificate the trust prompt shows.
#include <memory>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Largest certificate file accepted; anything larger counts as unreadable.
inline constexpr std::size_t kMaxFileSize = 1 << 20;

// The whole content of a regular file of at most kMaxFileSize bytes; nullopt otherwise
// (missing, unreadable, a directory, a FIFO, a device, too large).
std::optional<std::string> read_certificate_file(const std::string& path);

// DER (the whole input must be one certificate), else the PEM fallback: the text with the
// BEGIN/END CERTIFICATE lines, line feeds and carriage returns removed, strictly Base64-decoded.
X509Ptr parse_certificate(std::string_view bytes);

// The trust object: the certificate under the basic X.509 policy.
struct Trust {
    X509* certificate = nullptr;
    std::string policy = "basic-x509";
};
std::optional<Trust> create_trust(X509* certificate);

struct Summary {
    std::string subject;
    std::string issuer;
    std::string not_before;
    std::string not_after;
    std::string sha256;  // colon-separated upper-case hex
};
Summary describe(X509* certificate);

}  // namespace sorvane

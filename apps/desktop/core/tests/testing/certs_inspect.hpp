#pragma once
// Reading certificates back in tests of the local CA.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "certs/x509.hpp"

namespace pw::testing {

// Subject (or issuer) entries in order: {"CN", "..."}, {"O", "..."}.
std::vector<std::pair<std::string, std::string>> name_entries(const X509_NAME* name);
std::vector<std::string> dns_names(const pw::x509::Certificate& cert);
// Short names of the extensions in order, e.g. {"basicConstraints", "keyUsage"}.
std::vector<std::string> extension_names(const pw::x509::Certificate& cert);
std::vector<std::string> extended_key_usages(const pw::x509::Certificate& cert);
// Key usage bits as the X509v3 flags (KU_DIGITAL_SIGNATURE ...); 0 without the extension.
unsigned long key_usage(const pw::x509::Certificate& cert);
bool is_ca(const pw::x509::Certificate& cert);
long path_length(const pw::x509::Certificate& cert);  // -1 when unlimited
std::time_t not_before(const pw::x509::Certificate& cert);
std::time_t not_after(const pw::x509::Certificate& cert);
int serial_bits(const pw::x509::Certificate& cert);
bool serial_negative(const pw::x509::Certificate& cert);
std::string serial_hex(const pw::x509::Certificate& cert);
std::string signature_algorithm(const pw::x509::Certificate& cert);  // e.g. "ecdsa-with-SHA256"
std::string curve_name(const pw::x509::Certificate& cert);          // e.g. "prime256v1"
bool same_public_key(const pw::x509::Certificate& a, const pw::x509::Certificate& b);
// Empty when `leaf` chains to `ca` as a TLS server certificate at `at`; else the error.
std::string verify_leaf(const pw::x509::Certificate& ca, const pw::x509::Certificate& leaf, std::time_t at);
pw::x509::Certificate load_cert(const std::string& pem);

}  // namespace pw::testing

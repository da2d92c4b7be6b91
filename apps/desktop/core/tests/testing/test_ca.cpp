/*
 * Issues certificates as PEM text and wraps them in TLS contexts. TestCa::create makes a key and a
 * certificate signed with it; issue parses that PEM again, signs a fresh leaf with the CA key and
 * returns the leaf with a key of its own. The PEM strings are the only state kept between calls,
 * and the OpenSSL objects live just for the length of a function. OpenSSL failures go through
 * check, which turns them into exceptions, so a TestCa that did not come from create fails in
 * issue when its empty PEM is read.
 */
#include "testing/test_ca.hpp"

#include <ctime>
#include <fstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

// Made with OpenSSL alone, not with the code under test: the same shape as the local CA (P-256,
// SHA-256, the CA's names, a critical CA:TRUE and keyCertSign/cRLSign; leaves for one DNS name
// and serverAuth), 3650 days for the CA, 365 for a leaf.
namespace pw::testing {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One deleter with an overload per handle type, so the handles are also freed when check throws
// halfway through a function.
struct OpenSslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Cert = std::unique_ptr<X509, OpenSslFree>;
using Bio = std::unique_ptr<BIO, OpenSslFree>;

constexpr long kDay = 24 * 3600;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The value's length is passed explicitly and the text is copied into the name. Location -1 with
// set 0 appends the field as a new component, so the order of calls is the order in the name.
void add_name(X509_NAME* name, const char* field, const std::string& value) {
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "name");
}

// A v3 certificate for `key` with a random positive serial, valid `days` from `from`.
Cert new_cert(EVP_PKEY* key, std::time_t from, long days) {
    Cert cert(X509_new());
    check(cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && X509_set_pubkey(cert.get(), key) == 1,
          "certificate");
    std::unique_ptr<BIGNUM, OpenSslFree> serial(BN_new());
    // 127 bits with the top one set gives a value from 2^126 to 2^127 - 1: never zero, and 16
    // bytes in DER without an extra sign byte.
    check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
          "serial number");
    // Both ends are counted from the same `from`, so moving it shifts the whole window. The length
    // goes in as seconds: 365 * 86,400 = 31,536,000.
    check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &from) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, days * kDay, &from) != nullptr,
          "validity");
    return cert;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // No configuration database is attached, so `value` must be complete in itself and cannot
    // refer to a config section.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so `ext` is freed here in either case, and before check can
    // throw.
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    check(added, "extension");
}

std::string drain(BIO* bio) {
    char* data = nullptr;
    // The data belongs to the BIO, so it is copied out while the BIO is still alive.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return drain(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return drain(bio.get());
}

Bio read_bio(const std::string& pem) {
    // The BIO reads `pem` in place without copying it, so the string must outlive the returned
    // BIO.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "PEM buffer");
    return bio;
}

}  // namespace

TestCa TestCa::create() {
    auto key = new_key();
    auto ca = new_cert(key.get(), std::time(nullptr), 3650);
    X509_NAME* name = X509_get_subject_name(ca.get());
    add_name(name, "CN", "PondWisp Local Development CA");
    add_name(name, "O", "PondWisp");
    // The subject is copied into the issuer, so both name fields must be added before this.
    check(X509_set_issuer_name(ca.get(), name) == 1, "issuer");
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because it covers the names and extensions. X509_sign returns the
    // signature's size, hence the test for more than zero.
    check(X509_sign(ca.get(), key.get(), EVP_sha256()) > 0, "signature");
    TestCa out;
    out.cert_pem = pem_of(ca.get());
    out.key_pem = pem_of(key.get());
    return out;
}

TestCa::Leaf TestCa::issue(const std::string& name, std::chrono::seconds issued_at_offset) const {
    Cert ca(PEM_read_bio_X509(read_bio(cert_pem).get(), nullptr, nullptr, nullptr));
    Key ca_key(PEM_read_bio_PrivateKey(read_bio(key_pem).get(), nullptr, nullptr, nullptr));
    check(ca && ca_key, "reading the CA");
    auto key = new_key();
    // With an offset of -366 days the window opened 366 days ago and closed 365 days later, which
    // gives a leaf that expired yesterday.
    auto leaf = new_cert(key.get(), std::time(nullptr) + issued_at_offset.count(), 365);
    add_name(X509_get_subject_name(leaf.get()), "CN", name);
    check(X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // The text is parsed as OpenSSL extension syntax, where a comma starts another entry, so
    // `name` must be a single plain host name.
    add_ext(leaf.get(), ca.get(), NID_subject_alt_name, "DNS:" + name);
    // The CA's key signs, while the key returned below is the leaf's own.
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "signature");
    return Leaf{pem_of(leaf.get()), pem_of(key.get())};
}

std::shared_ptr<asio::ssl::context> TestCa::client_context() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->add_certificate_authority(asio::buffer(cert_pem));
    // With verify_peer the handshake fails when the server's chain does not lead to this CA.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

std::shared_ptr<asio::ssl::context> TestCa::server_context(const Leaf& leaf) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // The certificate goes in first, so that OpenSSL can compare the key with it and reject a pair
    // that does not match.
    ctx->use_certificate_chain(asio::buffer(leaf.cert_pem));
    ctx->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    return ctx;
}

void write_mirror(const fs::path& mirror, const TestCa& ca) {
    fs::create_directories(mirror);
    // `replace` sets exactly these bits whatever the umask gave, also on a directory that already
    // existed, and does so before the key is written.
    fs::permissions(mirror, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(mirror / "ca.crt") << ca.cert_pem;
    std::ofstream(mirror / "ca.key") << ca.key_pem;
}

}  // namespace pw::testing

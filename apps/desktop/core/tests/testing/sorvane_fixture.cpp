/*
 * Supplies what tests need to drive a command-line binary: a throwaway self-signed P-256
 * certificate with its key, a file written from a string, and a run of the binary with its output
 * handed back. The helpers share no state, so a test can write the certificate text to a file and
 * pass that path as an argument. A failed signature or an error result from the process runner
 * surfaces as std::runtime_error.
 */
#include "testing/sorvane_fixture.hpp"

#include <fstream>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace pw::testing {

SelfSigned make_self_signed(const std::string& common_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // X.509 counts versions from zero, so 2 means v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // 86400 s * 365 = 31,536,000 s, so the certificate ends one year after the current time.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    // A length of -1 makes OpenSSL measure the text up to its first NUL.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // The name is copied, so the CN has to be in place first. Signing follows because the
    // signature covers the fields set above.
    X509_set_issuer_name(x, name);
    if (X509_sign(x, key, EVP_sha256()) == 0) throw std::runtime_error("sign failed");

    SelfSigned out;
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer and hands it over, hence the OPENSSL_free
    // after the copy.
    int len = i2d_X509(x, &der);
    out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    auto bio_str = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* p = nullptr;
        // `p` points into the BIO's own memory, without a terminating NUL, so the bytes are copied
        // by length before BIO_free.
        long n = BIO_get_mem_data(b, &p);
        std::string s(p, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    };
    out.pem = bio_str([&](BIO* b) { PEM_write_bio_X509(b, x); });
    out.key_pem = bio_str([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    // The certificate holds its own reference to the key, so both objects need freeing.
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

std::filesystem::path write_temp_file(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& content) {
    auto p = dir / name;
    // The temporary stream closes at the end of the statement, which flushes the content before
    // the path is returned. Binary mode keeps DER bytes unchanged.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

pw::ProcessOutput run_sorvane(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argv{std::string(PW_BIN_DIR) + "/sorvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = pw::run_process(argv, pw::ProcessOptions{env});
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
}

}  // namespace pw::testing

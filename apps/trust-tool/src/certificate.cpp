/*
 * Turns a certificate file into the text a person is shown before deciding on trust. Bytes are
 * read under a size limit, then parsed as DER or, failing that, as Base64 text, and both routes
 * end in the same strict DER check. The parsed certificate is owned by the returned X509Ptr, while
 * a Trust only borrows it. Describing it prints names and dates through OpenSSL memory buffers and
 * adds a SHA-256 fingerprint.
 */
#include "certificate.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/base64.hpp"
#include "support/text.hpp"

namespace sorvane {
namespace {

X509Ptr from_der(std::string_view der) {
    if (der.empty()) return nullptr;
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* start = p;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return nullptr;
    // d2i_X509 moves `p` past what it consumed. If it stops short of the end, extra bytes follow
    // the certificate and the input is refused.
    if (static_cast<std::size_t>(p - start) != der.size()) {
        X509_free(x);
        return nullptr;
    }
    return X509Ptr(x);
}

void erase_all(std::string& s, std::string_view what) {
    // The search resumes at the same position because the erase moved the following text there;
    // with "\n\n" both go.
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied before the caller frees the
    // BIO.
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string name_text(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Without the ESC_MSB flag, non-ASCII letters in names stay readable instead of becoming hex
    // escapes.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    std::string out = bio_text(bio);
    BIO_free(bio);
    return out;
}

std::string time_text(const ASN1_TIME* t) {
    BIO* bio = BIO_new(BIO_s_mem());
    ASN1_TIME_print(bio, t);
    std::string out = bio_text(bio);
    BIO_free(bio);
    return out;
}

}  // namespace

std::optional<std::string> read_certificate_file(const std::string& path) {
    // O_NONBLOCK so that opening a FIFO never waits for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The size from fstat may be outdated if the file grows meanwhile, so the limit is checked
        // again while reading.
        if (out.size() > kMaxFileSize) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

X509Ptr parse_certificate(std::string_view bytes) {
    if (auto x = from_der(bytes)) return x;
    std::string text = pw::is_valid_utf8(bytes) ? std::string(bytes) : std::string();
    erase_all(text, "-----BEGIN CERTIFICATE-----");
    erase_all(text, "-----END CERTIFICATE-----");
    erase_all(text, "\n");
    erase_all(text, "\r");
    auto der = pw::base64_decode_to_string(text);
    if (!der) return nullptr;
    return from_der(*der);
}

std::optional<Trust> create_trust(X509* certificate) {
    if (!certificate) return std::nullopt;
    // Holds a plain pointer: the caller keeps the certificate alive for as long as the Trust is
    // used.
    return Trust{certificate};
}

Summary describe(X509* certificate) {
    Summary s;
    s.subject = name_text(X509_get_subject_name(certificate));
    s.issuer = name_text(X509_get_issuer_name(certificate));
    s.not_before = time_text(X509_get0_notBefore(certificate));
    s.not_after = time_text(X509_get0_notAfter(certificate));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // If the digest fails, the fingerprint stays empty. Otherwise 32 bytes give 95 characters: 64
    // digits and 31 colons.
    if (X509_digest(certificate, EVP_sha256(), md, &len) == 1) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < len; ++i) {
            if (i) s.sha256 += ':';
            s.sha256 += kHex[md[i] >> 4];
            s.sha256 += kHex[md[i] & 0xF];
        }
    }
    return s;
}

}  // namespace sorvane

#include "proxy/proxy_loop_tls.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace pw {
namespace {

struct LibraryContexts {
    std::mutex m;
    std::array<OSSL_LIB_CTX*, kMaxLoopTlsContexts> libs{};
};

// Never destroyed: copies made from it may be freed late in the process's exit.
LibraryContexts& library_contexts() {
    static auto* contexts = new LibraryContexts;
    return *contexts;
}

// The proxy's loops may still be in the TLS library while the process exits (a loop starting
// as a short-lived process ends): the library's own clean-up at exit would free the locks they
// take. The first initialisation decides, so this runs before main.
[[maybe_unused]] const bool kKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

thread_local OSSL_LIB_CTX* t_library = nullptr;
thread_local std::size_t t_index = 0;

// The copies of one server context, by loop; a slot holding the server context itself marks a
// copy that could not be made.
struct Copies {
    std::array<std::atomic<SSL_CTX*>, kMaxLoopTlsContexts> per_loop{};
};

void free_copies(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* copies = static_cast<Copies*>(ptr);
    if (!copies) return;
    for (auto& slot : copies->per_loop)
        if (SSL_CTX* c = slot.load(); c && c != parent) SSL_CTX_free(c);
    delete copies;
}

int copies_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_copies);
    return index;
}

X509* copy_certificate(X509* cert, OSSL_LIB_CTX* lib) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) return nullptr;
    X509* out = X509_new_ex(lib, nullptr);
    const unsigned char* p = der;
    if (out && !d2i_X509(&out, &p, n)) {
        X509_free(out);
        out = nullptr;
    }
    OPENSSL_free(der);
    return out;
}

EVP_PKEY* copy_private_key(EVP_PKEY* key, OSSL_LIB_CTX* lib) {
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key, &der);
    if (n <= 0) return nullptr;
    const unsigned char* p = der;
    EVP_PKEY* out = d2i_PrivateKey_ex(EVP_PKEY_get_base_id(key), nullptr, &p, n, lib, nullptr);
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    return out;
}

// What the proxy sets on a server context, made again in `lib`: protocol bounds, options,
// modes, verification, session settings, the certificate with its chain, the key and the
// ticket keys (a session begun on one loop resumes on any other).
bool copy_settings(SSL_CTX* src, SSL_CTX* dst, OSSL_LIB_CTX* lib) {
    X509* leaf = SSL_CTX_get0_certificate(src);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(src);
    if (!leaf || !key) return false;
    SSL_CTX_clear_options(dst, SSL_CTX_get_options(dst));
    SSL_CTX_set_options(dst, SSL_CTX_get_options(src));
    SSL_CTX_clear_mode(dst, SSL_CTX_get_mode(dst));
    SSL_CTX_set_mode(dst, SSL_CTX_get_mode(src));
    if (SSL_CTX_set_min_proto_version(dst, SSL_CTX_get_min_proto_version(src)) != 1) return false;
    if (SSL_CTX_set_max_proto_version(dst, SSL_CTX_get_max_proto_version(src)) != 1) return false;
    SSL_CTX_set_verify(dst, SSL_CTX_get_verify_mode(src), SSL_CTX_get_verify_callback(src));
    SSL_CTX_set_security_level(dst, SSL_CTX_get_security_level(src));
    SSL_CTX_set_session_cache_mode(dst, SSL_CTX_get_session_cache_mode(src));
    SSL_CTX_set_timeout(dst, SSL_CTX_get_timeout(src));
    if (SSL_CTX_set_num_tickets(dst, SSL_CTX_get_num_tickets(src)) != 1) return false;

    X509* own_leaf = copy_certificate(leaf, lib);
    const bool leaf_ok = own_leaf && SSL_CTX_use_certificate(dst, own_leaf) == 1;
    X509_free(own_leaf);
    if (!leaf_ok) return false;
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(src, &chain);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = copy_certificate(sk_X509_value(chain, i), lib);
        if (!c || SSL_CTX_add0_chain_cert(dst, c) != 1) {
            X509_free(c);
            return false;
        }
    }
    EVP_PKEY* own_key = copy_private_key(key, lib);
    const bool key_ok =
        own_key && SSL_CTX_use_PrivateKey(dst, own_key) == 1 && SSL_CTX_check_private_key(dst) == 1;
    EVP_PKEY_free(own_key);
    if (!key_ok) return false;

    unsigned char ticket_keys[80];
    const bool tickets_ok = SSL_CTX_get_tlsext_ticket_keys(src, ticket_keys, sizeof ticket_keys) == 1 &&
                            SSL_CTX_set_tlsext_ticket_keys(dst, ticket_keys, sizeof ticket_keys) == 1;
    OPENSSL_cleanse(ticket_keys, sizeof ticket_keys);
    return tickets_ok;
}

SSL_CTX* copy_context(SSL_CTX* src, OSSL_LIB_CTX* lib) {
    SSL_CTX* dst = SSL_CTX_new_ex(lib, nullptr, TLS_server_method());
    if (dst && copy_settings(src, dst, lib)) return dst;
    SSL_CTX_free(dst);
    ERR_clear_error();
    return nullptr;
}

}  // namespace

void enter_loop_tls_context(std::size_t index) {
    if (index >= kMaxLoopTlsContexts) return;
    auto& contexts = library_contexts();
    std::lock_guard lock(contexts.m);
    OSSL_LIB_CTX*& lib = contexts.libs[index];
    if (!lib) {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (!made || !OSSL_PROVIDER_load(made, "default")) {
            OSSL_LIB_CTX_free(made);
            ERR_clear_error();
            return;
        }
        lib = made;
    }
    t_library = lib;
    t_index = index;
}

bool prepare_loop_copies(SSL_CTX* shared) {
    const int index = copies_index();
    if (index < 0) return false;
    auto* copies = new Copies;
    if (SSL_CTX_set_ex_data(shared, index, copies) != 1) {
        delete copies;
        return false;
    }
    return true;
}

SSL_CTX* loop_context(SSL_CTX* shared) {
    OSSL_LIB_CTX* lib = t_library;
    const int index = copies_index();
    if (!lib || index < 0) return shared;
    auto* copies = static_cast<Copies*>(SSL_CTX_get_ex_data(shared, index));
    if (!copies) return shared;
    std::atomic<SSL_CTX*>& slot = copies->per_loop[t_index];
    if (SSL_CTX* c = slot.load(std::memory_order_acquire)) return c;
    SSL_CTX* made = copy_context(shared, lib);
    SSL_CTX* want = made ? made : shared;
    SSL_CTX* seen = nullptr;
    if (slot.compare_exchange_strong(seen, want, std::memory_order_acq_rel)) return want;
    if (made) SSL_CTX_free(made);  // another loop of the same index made it first
    return seen;
}

}  // namespace pw

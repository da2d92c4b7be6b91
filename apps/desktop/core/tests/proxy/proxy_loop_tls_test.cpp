// Test kind: unit
#include "proxy/proxy_loop_tls.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string_view>
#include <thread>

namespace {

struct Server {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    ~Server() {
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A server context with a self-signed certificate for a key of `kind`, configured as the
// proxy configures its own.
void make_server(Server& s, const char* kind) {
    if (std::string_view(kind) == "RSA")
        s.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    else if (std::string_view(kind) == "EC")
        s.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    else
        s.key = EVP_PKEY_Q_keygen(nullptr, nullptr, kind);
    ASSERT_NE(s.key, nullptr);
    s.cert = X509_new();
    ASSERT_EQ(X509_set_version(s.cert, X509_VERSION_3), 1);
    ASN1_INTEGER_set(X509_get_serialNumber(s.cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(s.cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(s.cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(s.cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("loop.localhost"), -1, -1, 0);
    X509_set_issuer_name(s.cert, X509_get_subject_name(s.cert));
    X509_set_pubkey(s.cert, s.key);
    const bool no_digest = EVP_PKEY_get_id(s.key) == EVP_PKEY_ED25519;
    ASSERT_GT(X509_sign(s.cert, s.key, no_digest ? nullptr : EVP_sha256()), 0);
    s.ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate(s.ctx, s.cert), 1);
    ASSERT_EQ(SSL_CTX_add1_chain_cert(s.ctx, s.cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(s.ctx, s.key), 1);
}

// A handshake in memory with a server made from `server_ctx`: the certificate the client saw.
X509* handshake(SSL_CTX* server_ctx) {
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    BIO* a = nullptr;
    BIO* b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool done = false;
    for (int i = 0; i < 20 && !done; ++i) done = (SSL_do_handshake(client) == 1) & (SSL_do_handshake(server) == 1);
    X509* seen = done ? SSL_get1_peer_certificate(client) : nullptr;
    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(client_ctx);
    return seen;
}

// Runs `f` on a thread that entered loop `index`'s context.
template <class F>
void on_loop(std::size_t index, F f) {
    std::thread t([&] {
        pw::enter_loop_tls_context(index);
        f();
    });
    t.join();
}

}  // namespace

// Every key kind a configuration can hold gets a copy of its own that serves the same
// certificate, with the same ticket keys; the copy outlives the context it came from for as
// long as a connection holds it.
TEST(LoopTls, CopiesServeTheSameCertificateAndTicketKeys) {
    for (const char* kind : {"EC", "RSA", "ED25519"}) {
        SCOPED_TRACE(kind);
        Server s;
        make_server(s, kind);
        ASSERT_TRUE(pw::prepare_loop_copies(s.ctx));
        on_loop(0, [&] {
            SSL_CTX* copy = pw::loop_context(s.ctx);
            ASSERT_NE(copy, s.ctx);
            EXPECT_EQ(pw::loop_context(s.ctx), copy);  // made once
            EXPECT_EQ(SSL_CTX_get_min_proto_version(copy), TLS1_2_VERSION);
            unsigned char want[80], got[80];
            ASSERT_EQ(SSL_CTX_get_tlsext_ticket_keys(s.ctx, want, sizeof want), 1);
            ASSERT_EQ(SSL_CTX_get_tlsext_ticket_keys(copy, got, sizeof got), 1);
            EXPECT_EQ(std::memcmp(want, got, sizeof want), 0);
            STACK_OF(X509)* chain = nullptr;
            SSL_CTX_get0_chain_certs(copy, &chain);
            EXPECT_EQ(sk_X509_num(chain), 1);

            SSL_CTX* held = pw::loop_context(s.ctx);
            SSL_CTX_up_ref(held);  // as a connection's SSL holds it
            SSL_CTX_free(s.ctx);
            s.ctx = nullptr;
            X509* seen = handshake(held);
            ASSERT_NE(seen, nullptr);
            EXPECT_EQ(X509_cmp(seen, s.cert), 0);
            X509_free(seen);
            SSL_CTX_free(held);
        });
    }
}

// Outside the loops, for a context not prepared, or past the last loop with a context of its
// own, the context itself is used.
TEST(LoopTls, OtherwiseTheContextItself) {
    Server prepared, plain;
    make_server(prepared, "EC");
    make_server(plain, "EC");
    ASSERT_TRUE(pw::prepare_loop_copies(prepared.ctx));
    std::thread([&] { EXPECT_EQ(pw::loop_context(prepared.ctx), prepared.ctx); }).join();
    on_loop(1, [&] { EXPECT_EQ(pw::loop_context(plain.ctx), plain.ctx); });
    on_loop(pw::kMaxLoopTlsContexts, [&] { EXPECT_EQ(pw::loop_context(prepared.ctx), prepared.ctx); });
    on_loop(1, [&] {
        SSL_CTX* copy = pw::loop_context(prepared.ctx);
        EXPECT_NE(copy, prepared.ctx);
        X509* seen = handshake(copy);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(X509_cmp(seen, prepared.cert), 0);
        X509_free(seen);
    });
}

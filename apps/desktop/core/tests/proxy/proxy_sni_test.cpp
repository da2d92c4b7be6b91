/*
 * Tests SNI extraction from raw ClientHello bytes and the sizing of a first TLS record from its
 * header. Inputs come from two builders: OpenSSL's own client, for realistic hellos, and a
 * byte-by-byte assembler, for shapes a real client would not send. Both return plain byte vectors,
 * which a small wrapper passes to the extractor, so a test can cut, patch or mutate them first.
 * The last test feeds random mutations of both kinds and checks only that a returned name is no
 * longer than its input.
 */
#include "proxy/proxy_sni.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A real ClientHello from OpenSSL's client, written into a memory BIO.
Bytes openssl_hello(const char* sni) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // The SSL takes ownership of both BIOs here, so SSL_free releases them and they must not be
    // freed separately.
    SSL_set_bio(ssl, rbio, wbio);
    if (sni) SSL_set_tlsext_host_name(ssl, sni);
    SSL_set_connect_state(ssl);
    // The read BIO is empty, so the handshake cannot finish: it writes the ClientHello and stops
    // to wait for a reply. The result is ignored for that reason.
    SSL_do_handshake(ssl);
    Bytes out(BIO_ctrl_pending(wbio));
    // Must run before SSL_free, which destroys the BIO holding the bytes.
    BIO_read(wbio, out.data(), static_cast<int>(out.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // Leaves no errors on the thread's OpenSSL queue for later calls to trip over.
    ERR_clear_error();
    return out;
}

// Appends v in network byte order, high byte first: 300 becomes 1, 44. Bits above the low 16 are
// dropped.
void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

struct Ext {
    std::uint16_t type;
    Bytes body;
};

// Builds a server_name extension with one entry. The list length is the name plus 3, for the type
// byte and the two-byte name length; "abc" gives a list length of 6 and a body of 8 bytes.
Ext sni_ext(std::string_view name, std::uint8_t name_type = 0) {
    Bytes body;
    put16(body, name.size() + 3);
    body.push_back(name_type);
    put16(body, name.size());
    body.insert(body.end(), name.begin(), name.end());
    return Ext{0, body};
}

// A hand-made ClientHello record; `declared_ext_len` overrides the extensions length.
Bytes hello(const std::vector<Ext>& exts, std::optional<std::size_t> declared_ext_len = std::nullopt,
            std::uint8_t session_len = 32) {
    // Five bytes of record header, then handshake type 1 at index 5, a three-byte length and the
    // version. Both length fields stay zero, so the cases built here expect a name to be found
    // without relying on them.
    Bytes b = {22, 3, 1, 0, 0, 1, 0, 0, 0, 3, 3};
    b.resize(b.size() + 32, 0xAB);  // random
    b.push_back(session_len);
    b.resize(b.size() + session_len, 0x11);
    put16(b, 4);  // cipher suites
    b.insert(b.end(), {0x13, 0x01, 0x13, 0x02});
    b.push_back(1);  // compression methods
    b.push_back(0);
    Bytes ext;
    for (const auto& e : exts) {
        put16(ext, e.type);
        put16(ext, e.body.size());
        ext.insert(ext.end(), e.body.begin(), e.body.end());
    }
    // Only the declared number changes; all extension bytes are still appended, which lets a case
    // declare fewer than it carries.
    put16(b, declared_ext_len.value_or(ext.size()));
    b.insert(b.end(), ext.begin(), ext.end());
    return b;
}

std::optional<std::string> sni(const Bytes& b) { return pw::extract_sni({b.data(), b.size()}); }

}  // namespace

TEST(ExtractSni, RealHellos) {
    EXPECT_EQ(sni(openssl_hello("myapp.localhost")), "myapp.localhost");
    EXPECT_EQ(sni(openssl_hello("MyApp.localhost")), "MyApp.localhost");
    // A missing name is nullopt, distinct from the empty string expected for an extension whose
    // name is empty.
    EXPECT_EQ(sni(openssl_hello(nullptr)), std::nullopt);
}

// Truncated at every offset, the name appears exactly once the whole extension is there.
TEST(ExtractSni, TruncationAtEveryOffset) {
    const std::string name = "shop.example.localhost";
    Bytes full = openssl_hello(name.c_str());
    auto at = std::search(full.begin(), full.end(), name.begin(), name.end());
    ASSERT_NE(at, full.end());
    // Offset just past the name's last byte: a cut of this length is the first expected to yield
    // it, and one byte less yields nothing.
    const std::size_t name_end = static_cast<std::size_t>(at - full.begin()) + name.size();
    for (std::size_t n = 0; n <= full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        auto got = sni(cut);
        if (n < name_end)
            EXPECT_EQ(got, std::nullopt) << "n=" << n;
        else
            EXPECT_EQ(got, name) << "n=" << n;
    }
}

TEST(ExtractSni, HandMadeCases) {
    // Takes 8 bytes with its type and length, so with a declared length of 6 an extension after it
    // starts outside the block.
    const Ext other{0x000a, {0, 2, 0, 0x1d}};
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<std::string> want;
    } cases[] = {
        {"plain", hello({sni_ext("a.localhost")}), "a.localhost"},
        {"after another extension", hello({other, sni_ext("b.localhost")}), "b.localhost"},
        {"empty name", hello({sni_ext("")}), ""},
        {"no session id", hello({sni_ext("c.localhost")}, std::nullopt, 0), "c.localhost"},
        {"utf-8 name", hello({sni_ext("caf\xc3\xa9.localhost")}), "caf\xc3\xa9.localhost"},
        {"invalid utf-8 stops the walk", hello({sni_ext("\xff\xfe"), sni_ext("later.localhost")}), std::nullopt},
        {"short body passed over", hello({Ext{0, {0, 1, 0, 0}}, sni_ext("later.localhost")}), "later.localhost"},
        {"name type 1 passed over", hello({sni_ext("x.localhost", 1), sni_ext("later.localhost")}),
         "later.localhost"},
        {"only first entry considered", hello({sni_ext("first.localhost")}), "first.localhost"},
        // The extension starts inside the declared block but runs past it: still taken.
        {"past declared length", hello({sni_ext("over.localhost")}, 6), "over.localhost"},
        // An extension that starts beyond the declared block is not walked.
        {"beyond declared block", hello({other, sni_ext("beyond.localhost")}, 6), std::nullopt},
        {"no extensions", hello({}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sni(c.bytes), c.want) << c.what;

    Bytes not_handshake = hello({sni_ext("a.localhost")});
    not_handshake[0] = 'G';
    EXPECT_EQ(sni(not_handshake), std::nullopt);
    Bytes not_client_hello = hello({sni_ext("a.localhost")});
    // Index 5 is the handshake type; 2 is a ServerHello.
    not_client_hello[5] = 2;
    EXPECT_EQ(sni(not_client_hello), std::nullopt);
    Bytes http(64, 'G');
    EXPECT_EQ(sni(http), std::nullopt);
    // 43 bytes stop just short of index 43, where the session id length would be, and the type
    // byte is 22 instead of 1.
    EXPECT_EQ(sni(Bytes(43, 22)), std::nullopt);
    EXPECT_EQ(sni(Bytes{}), std::nullopt);

    // A name that would end beyond the bytes given is passed over, and a later one taken.
    Bytes lying = hello({sni_ext("abc"), sni_ext("later.localhost")});
    auto pos = std::search(lying.begin(), lying.end(), std::begin("abc"), std::begin("abc") + 3);
    *(pos - 1) = 200;  // name length far beyond the extension, but the body length stays 8
    // Only 27 bytes follow the altered length, so 200 overruns the whole buffer. The intact body
    // length still leads to the next extension.
    EXPECT_EQ(sni(lying), "later.localhost");
}

TEST(TlsFirstRecordSize, FromTheHeader) {
    EXPECT_EQ(pw::tls_first_record_size({}), 0u);
    const std::uint8_t get[] = {'G', 'E', 'T'};
    EXPECT_EQ(pw::tls_first_record_size(get), 0u);
    const std::uint8_t partial[] = {22, 3};
    // With a handshake type byte but an incomplete header, the answer is the 5 header bytes needed
    // to learn the length.
    EXPECT_EQ(pw::tls_first_record_size(partial), 5u);
    const std::uint8_t hdr[] = {22, 3, 1, 0x07, 0x6c};
    // The length is big-endian and excludes the header: 1900 + 5 = 1905.
    EXPECT_EQ(pw::tls_first_record_size(hdr), 0x076cu + 5);
    const std::uint8_t huge[] = {22, 3, 1, 0xff, 0xff};
    EXPECT_EQ(pw::tls_first_record_size(huge), pw::kMaxFirstRecord);
}

// The fuzz target's body, run over mutations of real and hand-made hellos (ASan checks the
// bounds); the libFuzzer build lives in tests/fuzz.
TEST(ExtractSni, MutatedInputsStayInBounds) {
    // A fixed seed makes each run repeat the same mutations.
    std::mt19937 rng(1234);
    std::vector<Bytes> seeds = {openssl_hello("seed.localhost"), openssl_hello(nullptr),
                                hello({sni_ext("a.localhost"), sni_ext("b")})};
    for (int i = 0; i < 60000; ++i) {
        Bytes b = seeds[static_cast<std::size_t>(i) % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = rng() % b.size();
            switch (rng() % 3) {
                case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
                case 1: b.resize(at); break;
                default: b[at] = static_cast<std::uint8_t>(rng() % 2 ? 0xff : 0); break;
            }
            // Truncating at 0 empties the buffer, and another edit would then take a remainder by
            // zero.
            if (b.empty()) break;
        }
        // Copy into an exact-size heap block so any overread is caught.
        auto exact = std::make_unique<std::uint8_t[]>(b.size());
        std::copy(b.begin(), b.end(), exact.get());
        auto r = pw::extract_sni({exact.get(), b.size()});
        if (r) {
            EXPECT_LE(r->size(), b.size());
        }
    }
}

// Test kind: integration
#include "proxy/proxy_service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sstream>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "certs/cert_service.hpp"
#include "certs/x509.hpp"
#include "support/process.hpp"
#include "testing/files.hpp"
#include "testing/certs_inspect.hpp"
#include "testing/proxy_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pw::testing::ProxyHarness;
using pw::testing::slurp;
using pw::testing::ScriptedUpstream;

namespace {

// What one connection by tls_request saw. The defaults stand for a handshake that failed, so a
// test checks `handshake` before it reads the chain or the response; on that path neither is
// filled in.
struct TlsResult {
    bool handshake = false;
    // Set only when the handshake fails: the earliest entry of OpenSSL's error queue, or a fixed
    // text when the queue is empty, as it can be when the peer just closes.
    std::string error;
    std::string response;
    std::vector<std::string> chain_pem;  // as served, leaf first
    bool close_notify = false;           // the answer ended with the server's close_notify
    bool resumed = false;                // the session given was resumed
    int tickets = 0;                     // TLS 1.3 session tickets received
};

// A blocking OpenSSL client; with `ca_pem` it verifies the chain and the host name. With
// `session`, the session held there is offered, and the connection's own is left there.
// `max_version`: the newest protocol offered (0: the library's). An empty `request`: the client
// sends close_notify instead and reads to the end.
TlsResult tls_request(std::uint16_t port, const char* sni, const std::string& ca_pem, const std::string& request,
                      const char* alpn = nullptr, SSL_SESSION** session = nullptr, int max_version = 0) {
    TlsResult r;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
    if (!ca_pem.empty()) {
        // The BIO reads straight from ca_pem's memory without copying it, so the string has to
        // outlive it; it is freed again a few lines down.
        BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        // The store takes its own reference, which is why the certificate is released right after.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
        X509_free(ca);
        BIO_free(bio);
        // From here a chain that does not lead to this CA makes SSL_connect fail, so a true
        // `handshake` also means a verified chain. Without a CA the client keeps its default of
        // not verifying, and `handshake` says only that the server had a certificate to offer.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    // The new-session callback runs only with client caching on; NO_INTERNAL_STORE keeps the
    // context from holding sessions itself, so the one a caller passes is the only one that can be
    // offered.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // With TLS 1.3 OpenSSL calls this as each ticket message is processed, which happens inside
    // SSL_read. The counter is reached through the connection's app data, so that has to be set
    // before SSL_connect.
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* s, SSL_SESSION*) {
        ++*static_cast<int*>(SSL_get_app_data(s));
        return 0;  // not kept
    });
    // The list is in wire form, each name after a byte with its length: "\x02h2\x08http/1.1" is 2,
    // h2, 8, http/1.1. strlen can measure it because no length byte is zero.
    if (alpn) SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn), static_cast<unsigned>(strlen(alpn)));
    int fd = pw::testing::connect_loopback(port);
    // Bounds every blocking read at ten seconds, so a server that neither answers nor closes makes
    // a test fail instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_app_data(ssl, &r.tickets);
    // A null `sni` sends no server name at all. The name in the certificate is checked only
    // together with a CA, since without one nothing is verified.
    if (sni) {
        SSL_set_tlsext_host_name(ssl, sni);
        if (!ca_pem.empty()) SSL_set1_host(ssl, sni);
    }
    // OpenSSL takes its own reference here; the caller's stays valid until it is exchanged after
    // the read loop.
    if (session && *session) SSL_set_session(ssl, *session);
    if (SSL_connect(ssl) == 1) {
        r.handshake = true;
        r.resumed = SSL_session_reused(ssl) == 1;
        // On the client side this list includes the leaf, in first place. It belongs to the
        // connection and is not freed here.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
            BIO* out = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(out, sk_X509_value(chain, i));
            char* data = nullptr;
            // `data` points into the BIO's own buffer, so the text is copied into the vector
            // before the BIO goes.
            long n = BIO_get_mem_data(out, &data);
            r.chain_pem.emplace_back(data, static_cast<std::size_t>(n));
            BIO_free(out);
        }
        // SSL_shutdown ends only the sending direction. SSL_read below can still take in the
        // server's tickets and its close_notify, which is what a caller with an empty request
        // wants to see.
        if (request.empty())
            SSL_shutdown(ssl);
        else
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[16384];
        // Reads until the server ends the connection. A request therefore has to lead to a close,
        // usually by "Connection: close"; on a connection kept open the loop would end only at the
        // receive timeout, with close_notify false.
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                // ZERO_RETURN is reported only for a close_notify. A bare TCP close, a reset or
                // the receive timeout gives another code, so a cut-off answer is not mistaken for
                // a finished one. SSL_get_error must directly follow the read it explains.
                r.close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            r.response.append(buf, static_cast<std::size_t>(n));
        }
        if (session) {  // TLS 1.3 tickets come after the handshake: read by now
            SSL_shutdown(ssl);  // a session ended without it would not be resumed
            // Gives up the session that was offered, a null one being fine, and hands over a new
            // reference. After several calls with the same variable the caller frees just the last
            // session.
            SSL_SESSION_free(*session);
            *session = SSL_get1_session(ssl);
        }
    } else {
        // Takes the oldest entry, which is nearest to the cause.
        unsigned long e = ERR_get_error();
        char text[256] = "handshake failed";
        if (e) ERR_error_string_n(e, text, sizeof text);
        r.error = text;
    }
    // The error queue belongs to the thread, not to the connection. An entry left in it could make
    // SSL_get_error misjudge a read on the next connection made by this thread.
    ERR_clear_error();
    // SSL_set_fd does not pass on ownership of the descriptor, so it is closed separately below.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return r;
}

// Makes an upstream script that reads one request and sends the same bytes whatever was asked. The
// response is captured by value, so the script can outlive the string passed in.
ScriptedUpstream::Script answer(std::string response) {
    return [response](int fd, ScriptedUpstream& self) {
        // An empty request means that nothing was read, so there is nobody to answer.
        if (self.read_request(fd).empty()) return;
        pw::testing::send_all(fd, response);
    };
}

// A client on the plain or the TLS listener (no verification) with a small receive buffer, so
// an answer arrives only as fast as it reads.
class SlowClient {
public:
    // Connects and, with `tls`, also does the handshake. A failure of either shows only in ok(),
    // which callers check first: after a failed connect ssl_ is still null, and send and read
    // would take the plain path.
    SlowClient(std::uint16_t port, bool tls, const char* sni = "myapp.localhost") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect, because the window scale is agreed during the TCP handshake. With a
        // large buffer the kernel would take in much of the answer by itself, and a client that
        // has stopped reading would look like one that still reads.
        const int rcvbuf = 64 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // Well above the five-second write limit used with this class, so the proxy's limit runs
        // out before the client's own does.
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok_ && tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            SSL_set_tlsext_host_name(ssl_, sni);
            ok_ = SSL_connect(ssl_) == 1;
        }
    }
    // Either pointer is null when connecting failed or the client is plain. SSL_free sends no
    // close_notify, so to the proxy this client just goes away.
    ~SlowClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        ::close(fd_);
        ERR_clear_error();
    }
    // A copy would free the same SSL objects and close the same descriptor a second time.
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    // True only when the whole of `data` was taken. On a blocking socket SSL_write returns once
    // everything is written, so a smaller result counts as a failure.
    bool send(const std::string& data) {
        if (!ssl_) return pw::testing::send_all(fd_, data);
        return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    }
    // Up to `n` bytes; 0 at the end of the stream or on an error.
    std::size_t read(char* buf, std::size_t n) {
        // May return fewer bytes than asked for, so callers add up what they get. Errors and the
        // end of the stream both give 0 and cannot be told apart here; a test has to check the
        // amount received.
        if (ssl_) {
            const int got = SSL_read(ssl_, buf, static_cast<int>(n));
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        const ssize_t got = ::recv(fd_, buf, n, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// Gives each test its own CA, an upstream that answers "secret" and a log capture. The proxy does
// not run until the test calls start(), which leaves room to replace the upstream or to arrange
// the mirror and the configuration first.
class ProxyHttps : public ::testing::Test {
protected:
    void SetUp() override {
        ca = pw::testing::TestCa::create();
        upstream = std::make_unique<ScriptedUpstream>(answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"));
    }
    // `tune` reaches the configuration while the harness is built; `prepare` runs once the mirror
    // and the routes file exist but before the proxy starts. A test that calls this again drops
    // the old harness first.
    void start(const std::function<void(ProxyHarness&)>& prepare = {},
               const std::function<void(pw::ProxyConfig&)>& tune = {}) {
        h = std::make_unique<ProxyHarness>(tune, false);
        // Every mirror begins complete and valid, so a test that spoils one thing in `prepare`
        // knows that this one thing causes the result.
        pw::testing::write_mirror(h->cfg.mirror_dir, ca);
        // The temporary stream is closed at the end of the statement, so the route is on disk
        // before the proxy starts. The port is read here, and an upstream put in place later would
        // not be the one routed to.
        std::ofstream(h->cfg.routes_path) << "myapp.localhost:" << upstream->port();
        if (prepare) prepare(*h);
        h->start();
    }
    // Uses `name` exactly as given, capitals included, so tests can ask which spelling got a
    // folder. It needs the harness made by start().
    fs::path domain_dir(const std::string& name) const { return h->cfg.mirror_dir / "domains" / name; }

    pw::testing::TestCa ca;
    // Declared before the harness and thus destroyed after it: the proxy is gone before the server
    // it forwards to.
    std::unique_ptr<ScriptedUpstream> upstream;
    std::unique_ptr<ProxyHarness> h;
    // Lives as long as the test, not as long as one proxy. Tests that start several proxies see
    // the earlier lines too, and compare counts or clear the log where that matters.
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
};

// The client's own X-Forwarded-For shows whether the proxy adds to the header or replaces it.
// "Connection: close" ends the exchange, which the read loop of tls_request waits for.
const std::string kGet = "GET / HTTP/1.1\r\nHost: myapp.localhost\r\nX-Forwarded-For: 10.9.9.9\r\nConnection: close\r\n\r\n";

}  // namespace

TEST_F(ProxyHttps, OnTheFlyLeafVerifiesAgainstTheMirrorCa) {
    start();
    // h2 is offered first, yet the request goes out as HTTP/1.1 text. The 200 below shows that the
    // offer does not turn the connection into HTTP/2.
    auto r = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, kGet, "\x02h2\x08http/1.1");
    ASSERT_TRUE(r.handshake) << r.error;
    auto res = pw::testing::parse_responses(r.response);
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res[0].status, 200u);
    EXPECT_EQ(res[0].body, "secret");
    EXPECT_TRUE(r.close_notify);  // sent without waiting for the client's
    EXPECT_TRUE(logs.contains("Generated on-the-fly certificate for domain: myapp.localhost"));
    EXPECT_TRUE(logs.contains("HTTPS request for: myapp.localhost"));

    // The X-Forwarded headers come after the client's own.
    ASSERT_EQ(upstream->requests().size(), 1u);
    const std::string got = upstream->requests()[0];
    EXPECT_NE(got.find("X-Forwarded-For: 10.9.9.9\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Ssl: on\r\n"
                       "X-Forwarded-For: 127.0.0.1\r\n"),
              std::string::npos)
        << got;

    // The chain is the leaf and the CA; the files are the leaf alone and a private key.
    ASSERT_EQ(r.chain_pem.size(), 2u);
    auto leaf = pw::testing::load_cert(slurp(domain_dir("myapp.localhost") / "cert.pem"));
    auto served = pw::testing::load_cert(r.chain_pem[0]);
    // Equal serials tie the leaf on the wire to the one on disk, so the profile checks below, made
    // on the file, hold for what clients get.
    EXPECT_EQ(pw::testing::serial_hex(leaf), pw::testing::serial_hex(served));
    EXPECT_EQ(pw::testing::serial_hex(pw::testing::load_cert(r.chain_pem[1])),
              pw::testing::serial_hex(pw::testing::load_cert(ca.cert_pem)));
    struct stat st{};
    // The key must be readable and writable by its owner alone; any further bit fails the
    // comparison.
    ASSERT_EQ(::stat((domain_dir("myapp.localhost") / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Leaf profile.
    EXPECT_EQ(pw::testing::dns_names(leaf), (std::vector<std::string>{"myapp.localhost"}));
    EXPECT_EQ(pw::testing::name_entries(X509_get_subject_name(leaf.get())),
              (std::vector<std::pair<std::string, std::string>>{{"CN", "myapp.localhost"}}));
    EXPECT_FALSE(pw::testing::is_ca(leaf));
    auto exts = pw::testing::extension_names(leaf);
    // is_ca would also be false with an extension that says CA:FALSE. This asks for more: the
    // extension is not there at all.
    EXPECT_EQ(std::count(exts.begin(), exts.end(), "basicConstraints"), 0);
    EXPECT_EQ(pw::testing::key_usage(leaf), static_cast<unsigned long>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(pw::testing::extended_key_usages(leaf), (std::vector<std::string>{"serverAuth"}));
    const auto now = std::time(nullptr);
    EXPECT_LE(std::abs(pw::testing::not_before(leaf) - now), 5);
    // 31,536,000 seconds are 365 days of 86,400. The five seconds allow for the time between
    // issuing and this check.
    EXPECT_LE(std::abs(pw::testing::not_after(leaf) - (now + 31'536'000)), 5);
    EXPECT_EQ(pw::testing::verify_leaf(pw::testing::load_cert(ca.cert_pem), leaf, now), "");
    EXPECT_EQ(pw::testing::curve_name(leaf), "prime256v1");

    // A second connection is served from the cache: no second issue.
    auto again = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, kGet);
    ASSERT_TRUE(again.handshake) << again.error;
    EXPECT_EQ(logs.count("Generated on-the-fly certificate"), 1);
}

// A session begun on one connection loop resumes on another.
TEST_F(ProxyHttps, SessionsResumeOnAnotherConnectionLoop) {
    // A second loop is needed to see whether a session crosses over. Resuming there works only if
    // both loops can open what one of them issued.
    start({}, [](pw::ProxyConfig& c) { c.connection_threads = 2; });
    SSL_SESSION* session = nullptr;
    auto first = tls_request(h->https_port(), "myapp.localhost", "", kGet, nullptr, &session);  // the accepting loop
    ASSERT_TRUE(first.handshake) << first.error;
    // With TLS 1.3 a session becomes resumable only once its ticket has arrived. Checking here
    // keeps a missing ticket from looking like a refused one below.
    ASSERT_TRUE(session && SSL_SESSION_is_resumable(session));
    // A connection that sends nothing keeps the accepting loop busier: the next ones go to the other.
    const int idle = pw::testing::connect_loopback(h->https_port());
    // Each round leaves its own session in `session` and frees the previous one, so round 1
    // resumes what round 0 was given, and not the first session again.
    for (int i = 0; i < 3; ++i) {
        auto r = tls_request(h->https_port(), "myapp.localhost", "", kGet, nullptr, &session);
        ASSERT_TRUE(r.handshake) << r.error;
        EXPECT_TRUE(r.resumed) << i;
        EXPECT_NE(r.response.find("secret"), std::string::npos);
    }
    ::close(idle);
    SSL_SESSION_free(session);
}

// Each protocol's last server flight reaches the client: TLS 1.2's before the client sends its
// request, TLS 1.3's ticket with the answer. Both answer, end with close_notify and resume.
TEST_F(ProxyHttps, BothProtocolVersionsAnswerAndResume) {
    start();
    // `session` starts out null for each version: the first round is a full handshake, and the
    // second offers what the first one left.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SSL_SESSION* session = nullptr;
        for (int i = 0; i < 2; ++i) {
            auto r = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, kGet, nullptr, &session, version);
            ASSERT_TRUE(r.handshake) << version << ": " << r.error;
            EXPECT_NE(r.response.find("secret"), std::string::npos) << version;
            EXPECT_TRUE(r.close_notify) << version;
            EXPECT_EQ(r.resumed, i == 1) << version;
            ASSERT_TRUE(session) << version;
            // Confirms that the intended protocol was really spoken, since `version` sets only the
            // upper limit of what the client offers.
            EXPECT_EQ(SSL_SESSION_get_protocol_version(session), version);
        }
        SSL_SESSION_free(session);
    }
}

// TLS 1.3 tickets are made after the handshake and still come with the first answer, whoever
// makes it, or with close_notify when there is none: one per connection, full or resumed, and
// each session resumes.
TEST_F(ProxyHttps, TicketsComeWithTheFirstAnswerOrTheClose) {
    start();
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"the target's answer", kGet},
        {"the proxy's own answer", "GET / HTTP/1.1\r\nHost: nowhere.localhost\r\nConnection: close\r\n\r\n"},
        {"no request", ""},
    };
    // Each case has its own session, so both kinds of handshake are seen for each source of the
    // first answer: round 0 is full, round 1 resumed.
    for (const auto& c : cases) {
        SSL_SESSION* session = nullptr;
        for (int i = 0; i < 2; ++i) {
            auto r = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, c.request, nullptr, &session,
                                 TLS1_3_VERSION);
            ASSERT_TRUE(r.handshake) << c.what << ": " << r.error;
            EXPECT_EQ(r.resumed, i == 1) << c.what;
            // OpenSSL's own default is two tickets after a full handshake, so the 1 in round 0
            // does not come about by itself.
            EXPECT_EQ(r.tickets, 1) << c.what;
            EXPECT_TRUE(r.close_notify) << c.what;
            // Bytes arrive exactly when something was asked: a client that only closes gets its
            // ticket and close_notify but no HTTP answer.
            EXPECT_EQ(r.response.empty(), c.request.empty()) << c.what;
        }
        SSL_SESSION_free(session);
    }
}

// A second client with its own checks. curl fails on a chain or a host name it cannot verify, so
// exit code 0 covers both; --resolve keeps name lookup out of it.
TEST_F(ProxyHttps, CurlVerifiesTheChain) {
    start();
    const auto port = std::to_string(h->https_port());
    auto out = pw::run_process({"curl", "-sS", "--max-time", "20", "--cacert", (h->cfg.mirror_dir / "ca.crt").string(),
                                "--resolve", "myapp.localhost:" + port + ":127.0.0.1",
                                "https://myapp.localhost:" + port + "/"});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
    EXPECT_EQ(out->stdout_text, "secret");
}

// Names the domain form accepts, a label ending in a hyphen among them, are served over HTTPS:
// a stored domain's own pair from the mirror, any other such name with a leaf made on the fly.
TEST_F(ProxyHttps, EveryNameADomainCanHaveIsServedToCurl) {
    // The two lists differ only in what the mirror holds at the start: a pair for each stored
    // name, nothing for the others.
    const std::vector<std::string> stored{"a-.localhost", "b-.shop.localhost"};
    const std::vector<std::string> on_the_fly{"c-.localhost", "d-.shop.localhost", "e_f.localhost"};
    std::optional<pw::CertService> certs;
    start([&](ProxyHarness& harness) {
        // What create_domain with HTTPS leaves: the domain's pair in the store, copied into the mirror.
        auto svc = pw::CertService::init(harness.dir.path() / "data", {.mirror_dir = harness.cfg.mirror_dir});
        ASSERT_TRUE(svc) << svc.error().message;
        for (const auto& name : stored) ASSERT_TRUE(svc->generate_cert(name));
        // Fills the mirror from the service's store, so the CA that clients must trust is the one
        // now in the mirror. The checks below read ca.crt from there and do not use the fixture's
        // `ca`.
        ASSERT_TRUE(pw::write_certs_for_daemon(*svc));
        // Kept beyond the lambda because the serials are later compared with the certificates in
        // the service's own folder.
        certs.emplace(std::move(*svc));
        // Opening the file truncates it: the route for myapp.localhost written by start() is gone,
        // and only the names from the two lists are left.
        std::ofstream routes(harness.cfg.routes_path);
        for (const auto& list : {stored, on_the_fly})
            for (const auto& name : list) routes << name << ":" << upstream->port() << "\n";
    });
    // An ASSERT inside the lambda leaves just the lambda. An empty `certs` shows that the
    // preparation stopped halfway, and ends the test here.
    ASSERT_TRUE(certs);
    const auto port = std::to_string(h->https_port());
    auto curl = [&](const std::string& name) {
        auto out = pw::run_process({"curl", "-sS", "--max-time", "20", "--cacert", (h->cfg.mirror_dir / "ca.crt").string(),
                                    "--resolve", name + ":" + port + ":127.0.0.1", "https://" + name + ":" + port + "/"});
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->exit_code, 0) << name << ": " << out->stderr_text;
        EXPECT_EQ(out->stdout_text, "secret") << name;
    };
    for (const auto& name : stored) {
        SCOPED_TRACE(name);
        curl(name);
        // Only the handshake and the chain count here, so it does not matter that kGet names a
        // host without a route.
        auto r = tls_request(h->https_port(), name.c_str(), slurp(h->cfg.mirror_dir / "ca.crt"), kGet);
        ASSERT_TRUE(r.handshake) << r.error;
        EXPECT_EQ(pw::testing::serial_hex(pw::testing::load_cert(r.chain_pem[0])),
                  pw::testing::serial_hex(pw::testing::load_cert(slurp(certs->certs_dir() / "domains" / name / "cert.pem"))))
            << "the stored domain's own leaf";
        EXPECT_FALSE(logs.contains("Generated on-the-fly certificate for domain: " + name));
    }
    for (const auto& name : on_the_fly) {
        SCOPED_TRACE(name);
        curl(name);
        EXPECT_TRUE(logs.contains("Generated on-the-fly certificate for domain: " + name));
    }
    // Holds for all the connections above, since the log is never cleared in this test.
    EXPECT_FALSE(logs.contains("No certificate for"));
}

// A pair kept under a name in capitals (a stored domain named so) is served to that name.
TEST_F(ProxyHttps, APairUnderTheNameAsSentIsServed) {
    std::string serial;
    start([&](ProxyHarness& harness) {
        // Signed by the mirror's own CA and valid from now, so nothing but the spelling of the
        // folder could keep the pair from being used.
        auto leaf = pw::x509::issue_leaf("MyApp.localhost", ca.cert_pem, ca.key_pem, std::time(nullptr),
                                         pw::x509::LeafNames::with_wildcard);
        ASSERT_TRUE(leaf);
        const auto dir = harness.cfg.mirror_dir / "domains" / "MyApp.localhost";
        fs::create_directories(dir);
        std::ofstream(dir / "cert.pem") << leaf->cert_pem;
        std::ofstream(dir / "key.pem") << leaf->key_pem;
        serial = pw::testing::serial_hex(pw::testing::load_cert(leaf->cert_pem));
    });
    auto r = tls_request(h->https_port(), "MyApp.localhost", ca.cert_pem, kGet);
    ASSERT_TRUE(r.handshake) << r.error;
    // A lookup under the lower-case name alone would find no folder and issue a new leaf, whose
    // serial would differ.
    EXPECT_EQ(pw::testing::serial_hex(pw::testing::load_cert(r.chain_pem[0])), serial);
    EXPECT_FALSE(logs.contains("Generated on-the-fly"));
}

// Names with control characters can be a domain's: they get a leaf, and the log lines that
// name them escape those characters.
TEST_F(ProxyHttps, ControlCharactersInANameAreEscapedInTheLog) {
    start();
    auto r = tls_request(h->https_port(), "esc\x1b[0m.localhost", "", kGet);
    EXPECT_TRUE(r.handshake) << r.error;
    // The doubled backslash in the source makes the expected text four visible characters, \x1b,
    // where the name has one escape byte.
    EXPECT_TRUE(logs.contains("HTTPS request for: esc\\x1b[0m.localhost"));
    EXPECT_TRUE(logs.contains("Generated on-the-fly certificate for domain: esc\\x1b[0m.localhost"));
    // Looks through every captured line, so a message that names the host without escaping it is
    // caught even if no check above expects that message.
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST_F(ProxyHttps, UnknownNameGetsTheNotFoundPageOverTls) {
    start();
    auto r = tls_request(h->https_port(), "typo.localhost", ca.cert_pem,
                         "GET / HTTP/1.1\r\nHost: typo.localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.handshake) << r.error;
    auto res = pw::testing::parse_responses(r.response);
    ASSERT_FALSE(res.empty());
    // The name has no route and still gets a leaf that verifies. Without one the client would see
    // a failed handshake and never this page.
    EXPECT_EQ(res[0].status, 404u);
}

// Plain HTTP, a hello without a name, invalid names, or names in a mirror we may not use:
// the connection closes without a byte.
TEST_F(ProxyHttps, SilentCloses) {
    start();
    const auto port = h->https_port();
    // The first byte, 'G', cannot begin a TLS handshake record, so there is no hello to take a
    // name from.
    EXPECT_EQ(pw::testing::raw_exchange(port, "GET / HTTP/1.1\r\nHost: myapp.localhost\r\n\r\n", 5s), "");
    EXPECT_TRUE(logs.wait_for("No SNI found"));
    // Without a CA to verify against, the handshake can fail only for what the server does, here
    // for the missing name.
    auto no_sni = tls_request(port, nullptr, "", kGet);
    EXPECT_FALSE(no_sni.handshake);
    const struct {
        const char* sni;
        const char* logged;  // control characters escaped
    } refused[] = {
        {"-/x", "-/x"}, {"", ""}, {"..", ".."}, {"127.0.0.1", "127.0.0.1"}, {"a:b", "a:b"},
        {"a\nb.localhost", "a\\x0ab.localhost"},
    };
    for (const auto& bad : refused) {
        auto r = tls_request(port, bad.sni, "", kGet);
        EXPECT_FALSE(r.handshake) << bad.sni;
        // Waits for the line, because the client can see the close before the proxy has written
        // its log.
        EXPECT_TRUE(logs.wait_for(std::string("No certificate for: ") + bad.logged)) << bad.sni;
    }
    // A raw line feed would split one entry in two and let a client write a line of its own into
    // the log.
    EXPECT_FALSE(logs.contains("No certificate for: a\n"));
    // Checked once at the end for the whole list: none of the refused names left a folder behind.
    EXPECT_FALSE(fs::exists(h->cfg.mirror_dir / "domains"));
}

TEST_F(ProxyHttps, MirrorThatIsNotPrivateIsNotUsed) {
    // Each case breaks one property of a mirror that is otherwise valid. Giving a file to another
    // uid needs the right to change owners, so without it the "foreign" case fails at its own
    // ASSERT.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"mode 0755", [](const fs::path& m) { fs::permissions(m, fs::perms(0755), fs::perm_options::replace); }},
        {"foreign", [](const fs::path& m) { ASSERT_EQ(::chown(m.c_str(), 65534, 65534), 0); }},
        {"symlink",
         [](const fs::path& m) {
             // The link leads to the untouched mirror with its right mode and owner, so it can be
             // refused only for being a link.
             fs::rename(m, m.string() + ".real");
             fs::create_directory_symlink(m.string() + ".real", m);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the previous proxy before the next harness is made in its place.
        h.reset();
        start([&](ProxyHarness& harness) { c.spoil(harness.cfg.mirror_dir); });
        auto r = tls_request(h->https_port(), "myapp.localhost", "", kGet);
        EXPECT_FALSE(r.handshake);
        EXPECT_TRUE(logs.wait_for("No certificate for: myapp.localhost"));
        // In the link case a folder made through the link would turn up here, under the real
        // directory. In the other cases this path does not exist anyway, and the next check is the
        // one that counts.
        EXPECT_FALSE(fs::exists(h->cfg.mirror_dir.string() + ".real/domains"));
        EXPECT_FALSE(fs::exists(h->cfg.mirror_dir / "domains"));
    }
}

TEST_F(ProxyHttps, MissingCaKeyIsReported) {
    // The CA certificate stays, so the mirror looks complete until something has to be signed.
    start([](ProxyHarness& harness) { fs::remove(harness.cfg.mirror_dir / "ca.key"); });
    auto r = tls_request(h->https_port(), "myapp.localhost", "", kGet);
    EXPECT_FALSE(r.handshake);
    EXPECT_TRUE(logs.wait_for("Failed to generate certificate for myapp.localhost: CA certificate or key not found"));
    EXPECT_TRUE(logs.wait_for("No certificate for: myapp.localhost"));
}

// The key is found in a second place when ca.key is missing. The client can still verify the leaf
// with ca.cert_pem, though the mirror holds no copy of that certificate, because it has the same
// key.
TEST_F(ProxyHttps, FallbackCaKeyIsUsed) {
    start([&](ProxyHarness& harness) {
        fs::remove(harness.cfg.mirror_dir / "ca.key");
        fs::remove(harness.cfg.mirror_dir / "ca.crt");
        fs::create_directories(harness.cfg.mirror_dir / "ca");
        std::ofstream(harness.cfg.mirror_dir / "ca" / "pondwisp-ca.key") << ca.key_pem;
    });
    auto r = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, kGet);
    ASSERT_TRUE(r.handshake) << r.error;
    EXPECT_EQ(r.chain_pem.size(), 1u) << "no ca.crt to append";
}

TEST_F(ProxyHttps, ExistingFilesAreServedAsFound) {
    std::string issued_serial;
    start([&](ProxyHarness& harness) {
        auto leaf = pw::x509::issue_leaf("myapp.localhost", ca.cert_pem, ca.key_pem, std::time(nullptr),
                                         pw::x509::LeafNames::with_wildcard);
        ASSERT_TRUE(leaf);
        auto dir = harness.cfg.mirror_dir / "domains" / "myapp.localhost";
        fs::create_directories(dir);
        // Junk and another kind of section around the certificate are skipped.
        std::ofstream(dir / "cert.pem") << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
                                        << "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" << leaf->cert_pem;
        std::ofstream(dir / "key.pem") << leaf->key_pem;
        // Remembered before the proxy runs, to tell this leaf from one that the proxy might issue
        // in its place.
        issued_serial = pw::testing::serial_hex(pw::testing::load_cert(leaf->cert_pem));
    });
    auto r = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, kGet);
    ASSERT_TRUE(r.handshake) << r.error;
    // The leaf and the appended CA. The unreadable block and the CRL in front of the leaf add
    // nothing to the chain.
    ASSERT_EQ(r.chain_pem.size(), 2u);
    EXPECT_EQ(pw::testing::serial_hex(pw::testing::load_cert(r.chain_pem[0])), issued_serial);
    EXPECT_FALSE(logs.contains("Generated on-the-fly"));
}

TEST_F(ProxyHttps, MissingKeyReissuesButABadCertIsNeverRepaired) {
    start([&](ProxyHarness& harness) {
        auto a = harness.cfg.mirror_dir / "domains" / "nokey.localhost";
        fs::create_directories(a);
        // A certificate file without a key is an incomplete pair, whatever it contains, and gives
        // way to a new one.
        std::ofstream(a / "cert.pem") << "old";
        auto b = harness.cfg.mirror_dir / "domains" / "badcert.localhost";
        fs::create_directories(b);
        std::ofstream(b / "cert.pem") << "not a certificate";
        // Here both files exist and the key is a readable one, so the unusable certificate is the
        // sole reason to refuse.
        std::ofstream(b / "key.pem") << ca.key_pem;
    });
    auto a = tls_request(h->https_port(), "nokey.localhost", ca.cert_pem, kGet);
    EXPECT_TRUE(a.handshake) << a.error;
    EXPECT_NE(slurp(domain_dir("nokey.localhost") / "cert.pem"), "old");
    // Asks twice to show that the refusal lasts: the first failure does not make the second
    // connection issue a new leaf. The count of 2 below shows that both were turned away in the
    // same way.
    for (int i = 0; i < 2; ++i) {
        auto b = tls_request(h->https_port(), "badcert.localhost", "", kGet);
        EXPECT_FALSE(b.handshake);
    }
    EXPECT_EQ(slurp(domain_dir("badcert.localhost") / "cert.pem"), "not a certificate");
    EXPECT_EQ(logs.count("No certificate for: badcert.localhost"), 2);
}

// Concurrent first connections share one issuing and all get a matching pair.
TEST_F(ProxyHttps, ConcurrentFirstConnectionsGetOnePair) {
    start();
    std::vector<std::thread> threads;
    // Atomic because eight threads add to it. The value is judged after the joins, when no thread
    // is running any more.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto r = tls_request(h->https_port(), "race.localhost", ca.cert_pem,
                                 "GET / HTTP/1.1\r\nHost: race.localhost\r\nConnection: close\r\n\r\n");
            if (r.handshake) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    // Eight clients and one issue: those that came while the leaf was being made used its result.
    EXPECT_EQ(logs.count("Generated on-the-fly certificate for domain: race.localhost"), 1);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(domain_dir("race.localhost"))) left.push_back(e.path().filename());
    // The directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cert.pem", "key.pem"})) << "no temporary file left behind";
}

// A hello that arrives in several segments is waited for; the name is still found.
TEST_F(ProxyHttps, SegmentedHelloIsAssembled) {
    start();
    // A hello from OpenSSL's client through a memory BIO, sent in three pieces.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // Hands both BIOs over to the connection, which frees them with itself. The hello must
    // therefore be taken out of wbio before SSL_free.
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_tlsext_host_name(ssl, "myapp.localhost");
    SSL_set_connect_state(ssl);
    // Writes the ClientHello into wbio and then stops, because rbio holds no answer. The return
    // value is not a success and is not looked at.
    SSL_do_handshake(ssl);
    std::string hello(BIO_ctrl_pending(wbio), '\0');
    BIO_read(wbio, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    int fd = pw::testing::connect_loopback(h->https_port());
    // Three bytes are less than the five-byte header of a TLS record, so not even the length is
    // known yet. The next sixty end inside the hello, and the rest follows from offset 63.
    pw::testing::send_all(fd, hello.substr(0, 3));
    // The pauses let the proxy read each piece by itself; sent back to back, the pieces could
    // arrive as one.
    std::this_thread::sleep_for(80ms);
    pw::testing::send_all(fd, hello.substr(3, 60));
    std::this_thread::sleep_for(80ms);
    pw::testing::send_all(fd, hello.substr(63));
    char first = 0;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto n = ::recv(fd, &first, 1, 0);
    ::close(fd);
    EXPECT_EQ(n, 1);
    // 22 is the record type for handshake messages. A refusal by alert would begin with 21, and a
    // silent close would have given n = 0.
    EXPECT_EQ(first, 22) << "a ServerHello record";
}

TEST_F(ProxyHttps, CacheIsBounded) {
    // Three names against a capacity of two: taking in c.localhost has to push out a.localhost,
    // the oldest.
    start({}, [](pw::ProxyConfig& c) { c.tls_cache_capacity = 2; });
    for (const char* n : {"a.localhost", "b.localhost", "c.localhost"}) EXPECT_TRUE(tls_request(h->https_port(), n, "", kGet).handshake);
    // The guard keeps the table locked for reading while its entries are looked at, since the
    // proxy is still running.
    auto g = h->proxy->tls_configs->blocking_read();
    EXPECT_EQ(g->entries.size(), 2u);
    EXPECT_FALSE(g->entries.contains("a.localhost"));
}

TEST_F(ProxyHttps, LongNamesGetCertificates) {
    start();
    // 60 + 1 + 40 + 10 = 111 characters, more than the 64 that X.509 allows for a common name. The
    // client checks the host name, so the leaf must carry the full name elsewhere, among its
    // alternative names.
    const std::string name = std::string(60, 'l') + "." + std::string(40, 'm') + ".localhost";
    auto r = tls_request(h->https_port(), name.c_str(), ca.cert_pem, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.handshake) << r.error;
}

TEST_F(ProxyHttps, NamesDifferingInCaseShareOneLeaf) {
    start();
    auto a = tls_request(h->https_port(), "MyApp.localhost", ca.cert_pem, kGet);
    auto b = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, kGet);
    EXPECT_TRUE(a.handshake && b.handshake) << a.error << b.error;
    // Only the lower-case folder is made. Host names match without regard to case, so the one leaf
    // verifies for both spellings.
    EXPECT_FALSE(fs::exists(domain_dir("MyApp.localhost")));
    EXPECT_TRUE(fs::exists(domain_dir("myapp.localhost") / "cert.pem"));
    EXPECT_EQ(logs.count("Generated on-the-fly certificate"), 1);
}

// A pair in the mirror is served only when this user alone could have written it and the
// mirror's CA signed it within its dates; anything else is removed or replaced by a new leaf.
TEST_F(ProxyHttps, PlantedAndStaleLeavesAreReplaced) {
    const auto other_ca = pw::testing::TestCa::create();
    const auto now = std::time(nullptr);
    // Writes a pair that matches and is well formed, signed by `by` as if the clock stood at `at`.
    // Shifting `at` gives leaves that are past or not yet valid: with a life of 365 days, one
    // issued 400 days ago ended 35 days ago.
    auto plant = [](const fs::path& dir, const pw::testing::TestCa& by, std::time_t at) {
        auto leaf = pw::x509::issue_leaf("myapp.localhost", by.cert_pem, by.key_pem, at,
                                         pw::x509::LeafNames::with_wildcard);
        EXPECT_TRUE(leaf);
        fs::create_directories(dir);
        std::ofstream(dir / "cert.pem") << leaf->cert_pem;
        std::ofstream(dir / "key.pem") << leaf->key_pem;
    };
    const struct {
        const char* what;
        std::function<void(const fs::path& mirror, const fs::path& dir)> make;
    } cases[] = {
        {"a leaf of another CA", [&](const fs::path&, const fs::path& d) { plant(d, other_ca, now); }},
        {"a leaf past its end date", [&](const fs::path&, const fs::path& d) { plant(d, ca, now - 400 * 86'400); }},
        {"a leaf not valid yet", [&](const fs::path&, const fs::path& d) { plant(d, ca, now + 86'400); }},
        {"a folder owned by uid 65534",
         [&](const fs::path&, const fs::path& d) {
             // The leaf itself is good, so only the owner of the folder can be the reason to
             // replace it. The cases below change one owner or mode in the same way.
             plant(d, ca, now);
             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         }},
        {"domains/ owned by uid 65534",
         [&](const fs::path& m, const fs::path& d) {
             plant(d, ca, now);
             ASSERT_EQ(::chown((m / "domains").c_str(), 65534, 65534), 0);
         }},
        {"a cert.pem owned by uid 65534",
         [&](const fs::path&, const fs::path& d) {
             plant(d, ca, now);
             ASSERT_EQ(::chown((d / "cert.pem").c_str(), 65534, 65534), 0);
         }},
        {"a key writable by others",
         [&](const fs::path&, const fs::path& d) {
             plant(d, ca, now);
             ::chmod((d / "key.pem").c_str(), 0666);
         }},
        {"a group-writable folder",
         [&](const fs::path&, const fs::path& d) {
             plant(d, ca, now);
             ::chmod(d.c_str(), 0775);
         }},
        {"a cert.pem that is a link",
         [&](const fs::path& m, const fs::path& d) {
             // A good pair outside the mirror. The key is copied and only the certificate is a
             // link, so that the link alone decides.
             plant(m.parent_path() / "elsewhere", ca, now);
             fs::create_directories(d);
             fs::copy_file(m.parent_path() / "elsewhere" / "key.pem", d / "key.pem");
             fs::create_symlink(m.parent_path() / "elsewhere" / "cert.pem", d / "cert.pem");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.reset();
        std::string planted;
        start([&](ProxyHarness& harness) {
            const auto dir = harness.cfg.mirror_dir / "domains" / "myapp.localhost";
            c.make(harness.cfg.mirror_dir, dir);
            // Reads through a link as well, so the serial is known in the last case too.
            planted = pw::testing::serial_hex(pw::testing::load_cert(slurp(dir / "cert.pem")));
        });
        // The log goes on over all the cases, so the number of issues is compared with the one
        // just before this connection and not with 1.
        const int issued = logs.count("Generated on-the-fly certificate for domain: myapp.localhost");
        auto r = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, kGet);
        ASSERT_TRUE(r.handshake) << r.error;
        EXPECT_NE(pw::testing::serial_hex(pw::testing::load_cert(r.chain_pem[0])), planted);
        EXPECT_EQ(logs.count("Generated on-the-fly certificate for domain: myapp.localhost"), issued + 1);
        // Checks everything that a case may have altered, domains/ itself included, so a new leaf
        // inside a folder that others can change would not pass.
        for (const auto& p : {h->cfg.mirror_dir / "domains", domain_dir("myapp.localhost"),
                              domain_dir("myapp.localhost") / "cert.pem", domain_dir("myapp.localhost") / "key.pem"}) {
            struct stat st{};
            // lstat looks at the link itself; stat would follow it and report a regular file.
            ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_uid, ::geteuid()) << p;
            EXPECT_FALSE(S_ISLNK(st.st_mode)) << p;
            // 022 are the write bits of the group and of others.
            EXPECT_EQ(st.st_mode & 022, 0u) << p;
        }
    }
}

// A new CA in the mirror (another data directory, a reset) also retires cached leaves.
TEST_F(ProxyHttps, ACachedLeafIsNotServedOnceTheCaChanged) {
    // With an interval of zero the CA files are looked at again at the next connection, and the
    // test need not wait.
    start({}, [](pw::ProxyConfig& c) { c.ca_recheck_interval = std::chrono::milliseconds(0); });
    ASSERT_TRUE(tls_request(h->https_port(), "myapp.localhost", ca.cert_pem, kGet).handshake);
    const auto next = pw::testing::TestCa::create();
    pw::testing::write_mirror(h->cfg.mirror_dir, next);
    // The client trusts only the new CA, so the cached leaf, signed by the old one, would fail the
    // handshake.
    auto r = tls_request(h->https_port(), "myapp.localhost", next.cert_pem, kGet);
    EXPECT_TRUE(r.handshake) << r.error;
    EXPECT_EQ(logs.count("Generated on-the-fly certificate for domain: myapp.localhost"), 2);
}

// A large answer's records are made in one go; the connection's TLS state goes on with them:
// the answer after it on the same connection still reads.
TEST_F(ProxyHttps, LargeAnswerThenAnotherOnTheSameConnection) {
    std::string big(300 * 1024, '\0');
    // The letters repeat every 26 bytes, and a full 16 KiB record is 630 × 26 + 4 bytes, so a lost
    // record would shift the pattern and be noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // Has to come before start(), which writes this upstream's port into the routes.
    upstream = std::make_unique<ScriptedUpstream>([&big](int fd, ScriptedUpstream& self) {
        const std::string req = self.read_request(fd);
        if (req.empty()) return;
        const std::string body = req.starts_with("GET /big") ? big : std::string("small");
        pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    start();
    // Both requests go out in one write, and only the second asks for a close. The first answer,
    // 300 KiB and thus at least 19 records, has to leave the connection usable.
    auto r = tls_request(h->https_port(), "myapp.localhost", ca.cert_pem,
                         "GET /big HTTP/1.1\r\nHost: myapp.localhost\r\n\r\n"
                         "GET /small HTTP/1.1\r\nHost: myapp.localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.handshake) << r.error;
    auto res = pw::testing::parse_responses(r.response);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].status, 200u);
    // Compared inside EXPECT_TRUE so that a failure does not print both bodies.
    EXPECT_TRUE(res[0].body == big);
    EXPECT_EQ(res[1].body, "small");
}

// The limit on writing an answer bounds a pause, not the answer: a slow reader gets a long
// answer whole, over more than one limit; a reader that stops for longer than the limit is cut off.
// The proxy sees progress only when a third of its send buffer (up to 4 MiB) is free again:
// the reader's pace leaves several such steps within one limit.
TEST_F(ProxyHttps, AnswersToSlowReadersAreBoundedByProgress) {
    // 32 MiB is far more than the socket buffers on both sides can hold, so the proxy cannot hand
    // over the whole answer and be done before the client reads.
    const std::size_t size = 32u << 20;
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    upstream = std::make_unique<ScriptedUpstream>(
        answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body));
    // Long beside the reader's pauses, so that a loaded machine still shows progress within it.
    start({}, [](pw::ProxyConfig& c) { c.client_write_timeout = 5s; });
    const std::string get = "GET /big HTTP/1.1\r\nHost: myapp.localhost\r\nConnection: close\r\n\r\n";
    std::vector<char> buf(64 * 1024);
    // The same two readers run against both listeners, since the limit has to hold with and
    // without TLS.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        const auto port = tls ? h->https_port() : h->http_port();
        {
            // 1 MiB at a time with a pause of 200 ms after each: over six seconds in all.
            SlowClient c(port, tls);
            ASSERT_TRUE(c.ok());
            ASSERT_TRUE(c.send(get));
            std::string got;
            std::size_t since_pause = 0;
            while (const std::size_t n = c.read(buf.data(), buf.size())) {
                got.append(buf.data(), n);
                // 32 MiB in steps of 1 MiB makes about 32 pauses, or 6.4 s, which is over the 5 s
                // limit. A third of 4 MiB, about 1.4 MiB, is taken within two pauses or so, well
                // inside it.
                if ((since_pause += n) >= 1024 * 1024) {
                    since_pause = 0;
                    std::this_thread::sleep_for(200ms);
                }
            }
            auto res = pw::testing::parse_responses(got);
            // The read loop ends in the same way on an error as at the end, so these checks are
            // what show that the answer came whole.
            ASSERT_EQ(res.size(), 1u);
            EXPECT_EQ(res[0].status, 200u);
            EXPECT_EQ(res[0].body.size(), size);
            EXPECT_TRUE(res[0].body == body);
        }
        {
            // Removes earlier lines, so that the connection error awaited below can only belong to
            // this reader.
            logs.clear();
            SlowClient c(port, tls);
            ASSERT_TRUE(c.ok());
            ASSERT_TRUE(c.send(get));
            std::size_t got = 0;
            // Reads the first MiB, so that the answer is well under way when the reader stops and
            // the pause is what ends it.
            while (got < (1u << 20)) {
                const std::size_t n = c.read(buf.data(), buf.size());
                ASSERT_NE(n, 0u);
                got += n;
            }
            // It stops reading: the proxy gives up on the answer once the limit passes.
            EXPECT_TRUE(logs.wait_for(tls ? "HTTPS connection error: " : "HTTP connection error: "));
            while (const std::size_t n = c.read(buf.data(), buf.size())) got += n;
            // What already lay in the socket buffers can still be read after the cut, so `got`
            // grows beyond 1 MiB but stays short of the whole.
            EXPECT_LT(got, size) << "the answer was cut off";
        }
    }
}

// The proxy's own answers to HEAD are heads alone, with the Content-Length a GET gets: the
// next request on the connection is answered right. A body left unread ends the connection.
TEST_F(ProxyHttps, OwnAnswersToHeadAreHeadsOnly) {
    // An upstream that takes the request and says nothing, for the 504.
    ScriptedUpstream silent([](int fd, ScriptedUpstream& self) {
        if (self.read_request(fd).empty()) return;
        pw::testing::recv_until_eof(fd);  // no answer, until the proxy gives up
    });
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    // The system picked this free port. It is noted before the acceptor closes, and afterwards a
    // connection to it is refused, which gives the 502.
    const auto dead = probe.local_endpoint().port();
    probe.close();
    start({}, [](pw::ProxyConfig& c) {
        // Short limits for the two cases that have to run into one: the silent upstream and the
        // body that never becomes complete.
        c.upstream_head_timeout = 300ms;
        c.request_body_timeout = 300ms;
    });
    // Written only now because loop.localhost leads back to the proxy's own port, which is known
    // once it runs.
    h->set_routes("myapp.localhost:" + std::to_string(upstream->port()) + "\ndead.localhost:" + std::to_string(dead) +
                  "\nsilent.localhost:" + std::to_string(silent.port()) + "\nloop.localhost:" +
                  std::to_string(h->http_port()));
    // The routes are picked up while the proxy runs. The last line of the new text is awaited, so
    // that no case meets the old table.
    ASSERT_TRUE(h->wait_route("loop.localhost", h->http_port()));
    const struct {
        unsigned status;
        std::string request;  // the HEAD; its GET has the same head
        bool closes;          // a body is left unread
    } cases[] = {
        {404, "HEAD / HTTP/1.1\r\nHost: nowhere.localhost\r\n\r\n", false},
        {400, "HEAD / HTTP/1.1\r\n\r\n", false},
        {502, "HEAD / HTTP/1.1\r\nHost: dead.localhost\r\n\r\n", false},
        {504, "HEAD / HTTP/1.1\r\nHost: silent.localhost\r\n\r\n", false},
        {508, "HEAD / HTTP/1.1\r\nHost: loop.localhost\r\n\r\n", false},
        {408, "HEAD / HTTP/1.1\r\nHost: myapp.localhost\r\nContent-Length: 10\r\n\r\nabc", true},
    };
    const std::string next = "GET / HTTP/1.1\r\nHost: myapp.localhost\r\nConnection: close\r\n\r\n";
    for (const bool tls : {false, true}) {
        // Sends the same bytes over either listener and returns the raw answer. Over TLS the
        // server name stays myapp.localhost; the Host header in the bytes decides which answer
        // comes back.
        auto exchange = [&](const std::string& bytes) {
            if (!tls) return pw::testing::raw_exchange(h->http_port(), bytes, 10s);
            auto r = tls_request(h->https_port(), "myapp.localhost", "", bytes);
            EXPECT_TRUE(r.handshake) << r.error;
            return r.response;
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "HTTPS " : "HTTP ") + std::to_string(c.status));
            // What a GET gets: the length the HEAD's answer announces.
            std::string get_request = "GET" + c.request.substr(4);
            // Goes in directly after the request line, as the first header. Without it the
            // connection would stay open after the answer, and the exchange would last until a
            // timeout.
            get_request.insert(get_request.find("\r\n") + 2, "Connection: close\r\n");
            auto get = pw::testing::parse_responses(exchange(get_request));
            ASSERT_EQ(get.size(), 1u);
            ASSERT_EQ(get[0].status, c.status);
            // With an empty body the comparison of lengths below would prove little.
            ASSERT_FALSE(get[0].body.empty());
            // `next` is left out where a body is pending: of the 10 bytes announced only "abc" has
            // come, so 7 bytes of `next` would be taken for the rest and the 408 would never
            // happen.
            const std::string raw = exchange(c.request + (c.closes ? "" : next));
            const auto end = raw.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << raw;
            // Only the head is parsed, with the flag for an answer to HEAD, so that its
            // Content-Length does not make the parser expect a body.
            auto head = pw::testing::parse_responses(raw.substr(0, end + 4), true);
            ASSERT_EQ(head.size(), 1u);
            EXPECT_EQ(head[0].status, c.status);
            EXPECT_EQ(head[0].values("Content-Length"), (std::vector<std::string>{std::to_string(get[0].body.size())}));
            // Whatever follows the head must be the second answer from its first byte. A body sent
            // by mistake would stand here and spoil the parse below.
            const std::string after = raw.substr(end + 4);
            if (c.closes) {
                EXPECT_EQ(head[0].values("Connection"), (std::vector<std::string>{"close"}));
                EXPECT_EQ(after, "") << "nothing after the head";
                continue;
            }
            auto rest = pw::testing::parse_responses(after);
            ASSERT_EQ(rest.size(), 1u) << after;
            EXPECT_EQ(rest[0].status, 200u) << after;
            EXPECT_EQ(rest[0].body, "secret");
        }
    }
}

TEST(ProxyTlsCache, AnEntryLastsWhileItsLeafAndTheCaFilesDo) {
    pw::TlsConfigCache cache;
    pw::CaFilesStamp ca;
    // Some value other than the default, so that the stamp differs from that of an empty cache.
    ca.cert.inode = 7;
    cache.ca = ca;
    cache.insert("a.localhost", {std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server), 1000},
                 4);
    pw::CaFilesStamp replaced = ca;
    // One changed detail of one of the two files is enough to make the stamp a different one.
    replaced.key.mtime_ns = 5;
    // The end time is exclusive: an entry that ends at 1000 is found at 999 and no longer at 1000.
    // The last check uses 999 again, so the time is not what rules the entry out there.
    EXPECT_TRUE(cache.find("a.localhost", ca, 999));
    EXPECT_FALSE(cache.find("a.localhost", ca, 1000)) << "the leaf's end";
    EXPECT_FALSE(cache.find("a.localhost", replaced, 999)) << "another CA file";
}

// Every name a domain can have gets a certificate, under its lower-case name; refused are only
// names that cannot be a folder of the mirror and address literals.
TEST(ProxyCertificateNames, NamesADomainCanHaveGetCertificatesUnderTheirLowerCaseName) {
    // One letter more than DNS allows in a label; such names are accepted all the same.
    const std::string l64(64, 'l');
    // 3 × 64 letters, 3 dots and 60 more letters make 255, the longest name accepted. One more
    // letter is refused in the cases below.
    const std::string n255 = l64 + "." + l64 + "." + l64 + "." + std::string(60, 'n');
    // Names are std::string because one of them contains a zero byte, which a C string would cut
    // off. Among the refused are names whose last label is a number, such as 10.1, 0x7f000001 and
    // a.123, as these can be read as addresses; 1password.localhost merely begins with a digit and
    // passes.
    const struct {
        std::string sni;
        std::optional<std::string> name;
    } cases[] = {
        {"myapp.localhost", "myapp.localhost"},
        {"MiXeD.LocalHost", "mixed.localhost"},
        {"a-b.c1.localhost", "a-b.c1.localhost"},
        {"1password.localhost", "1password.localhost"},
        {"localhost", "localhost"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        // What the domain form accepts (a label may end in a hyphen), and what the core stores.
        {"a-.localhost", "a-.localhost"},
        {"b-.shop.localhost", "b-.shop.localhost"},
        {"a.-b.localhost", "a.-b.localhost"},
        {"-rf", "-rf"},
        {"a_b.localhost", "a_b.localhost"},
        {"a b.localhost", "a b.localhost"},
        {"a..localhost", "a..localhost"},
        {".localhost", ".localhost"},
        {"localhost.", "localhost."},
        {"\xc3\x84.localhost", "\xc3\x84.localhost"},
        {l64 + ".localhost", l64 + ".localhost"},
        {n255, n255},
        {n255 + "n", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/b.localhost", std::nullopt},
        {"../x", std::nullopt},
        {"a:b.localhost", std::nullopt},
        {std::string("a\0b.localhost", 13), std::nullopt},
        {"a\nb.localhost", std::nullopt},
        {"a\rb.localhost", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1.", std::nullopt},
        {"10.1", std::nullopt},
        {"0x7f000001", std::nullopt},
        {"a.123", std::nullopt},
        {"::1", std::nullopt},
        {"[::1]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pw::certificate_name(c.sni), c.name) << c.sni;
}

// Beyond the cap the least recently used on-the-fly folders go; a routed name and a copy of a
// stored domain's certificate stay however old.
TEST_F(ProxyHttps, OnTheFlyFoldersAreBoundedLeastRecentlyUsedFirst) {
    const auto long_ago = std::time(nullptr) - 100'000;
    // Sets the folder's own times. Its modification time stands for the last use, so the test can
    // choose an order without waiting.
    auto set_used = [](const fs::path& dir, std::time_t at) {
        const timespec times[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0) << dir;
    };
    start(
        [&](ProxyHarness& harness) {
            const auto domains = harness.cfg.mirror_dir / "domains";
            // Two folders that must survive for different reasons: stored.localhost has the
            // wildcard names of a stored domain's certificate, while myapp.localhost looks like
            // one made on the fly but has the route written by start().
            for (auto [name, names] : {std::pair{"stored.localhost", pw::x509::LeafNames::with_wildcard},
                                       std::pair{"myapp.localhost", pw::x509::LeafNames::exact_only}}) {
                auto leaf = pw::x509::issue_leaf(name, ca.cert_pem, ca.key_pem, std::time(nullptr), names);
                ASSERT_TRUE(leaf);
                fs::create_directories(domains / name);
                std::ofstream(domains / name / "cert.pem") << leaf->cert_pem;
                std::ofstream(domains / name / "key.pem") << leaf->key_pem;
                // Comes after both files are written, because creating a file in a folder sets its
                // modification time anew.
                set_used(domains / name, long_ago);
            }
        },
        [](pw::ProxyConfig& c) { c.max_on_the_fly_folders = 3; });
    auto folders = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(h->cfg.mirror_dir / "domains")) out.insert(e.path().filename());
        return out;
    };
    // Only the handshake matters, as it is what makes the proxy issue a leaf; the Host in kGet is
    // the same for every name.
    auto issue = [&](const std::string& name) { EXPECT_TRUE(tls_request(h->https_port(), name.c_str(), "", kGet).handshake); };
    // Three folders fill the cap of 3 without going over it, so nothing is removed yet.
    for (const char* n : {"n0.localhost", "n1.localhost", "n2.localhost"}) issue(n);
    // n0 used last, then n2, then n1.
    set_used(domain_dir("n1.localhost"), long_ago + 1);
    set_used(domain_dir("n2.localhost"), long_ago + 2);
    set_used(domain_dir("n0.localhost"), long_ago + 3);
    // The fourth folder is one too many. n1 has the oldest time, long_ago + 1, and goes; the two
    // protected folders are older still and stay.
    issue("n3.localhost");
    EXPECT_EQ(folders(), (std::set<std::string>{"stored.localhost", "myapp.localhost", "n0.localhost", "n2.localhost",
                                                "n3.localhost"}));
    // Now n2 at long_ago + 2 is older than n0 at long_ago + 3. Going by order of creation, n0
    // would have been the one to go.
    issue("n4.localhost");
    EXPECT_EQ(folders(), (std::set<std::string>{"stored.localhost", "myapp.localhost", "n0.localhost", "n3.localhost",
                                                "n4.localhost"}));
    EXPECT_TRUE(logs.contains("Removed least recently used on-the-fly certificate for domain: n1.localhost"));
}

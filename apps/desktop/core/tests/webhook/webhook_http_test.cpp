// Test kind: integration
// The receiver's HTTP/1.1 + HTTP/2 server over real loopback sockets, with curl and raw bytes.
#include "webhook/webhook_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "testing/webhook_client.hpp"

using namespace pw::webhook_http;
using pw::testing::curl;
using pw::testing::IoPool;
using pw::testing::raw_exchange;
using pw::testing::TempDir;

namespace {

// Every test gets its own server on a loopback port, with a handler that records the request and
// answers 201 with the size of the body. A test can so compare what the client received with what
// the handler was given.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port; the number is known only after the bind, so
        // base_ is built from local_port().
        auto s = Server::bind(pool_.executor(), "127.0.0.1", 0,
                              [this](Request r) -> boost::asio::awaitable<Response> {
                                  {
                                      // The handler runs on the pool while the test thread reads
                                      // the list through seen(), so both take mu_. The inner block
                                      // releases it before the answer is built.
                                      std::lock_guard lk(mu_);
                                      seen_.push_back(r);
                                  }
                                  Response resp;
                                  resp.status = 201;
                                  resp.headers = {{"X-Echo-Method", r.method}, {"Content-Type", "text/plain"}};
                                  // "got " plus one digit is five characters, so the tests expect
                                  // a Content-Length of 5 for the body "hello" and for an empty
                                  // one ("got 0") alike.
                                  resp.body = "got " + std::to_string(r.body.size());
                                  co_return resp;
                              });
        ASSERT_TRUE(s) << s.error().message;
        server_ = *s;
        server_->start();
        port_ = server_->local_port();
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    // mu_ and seen_ are declared after server_ and would be destroyed before it. Letting go of the
    // server here happens while the members its handler uses still exist.
    void TearDown() override { server_.reset(); }

    // Hands out a copy made under the lock, so the caller can look through it without holding mu_.
    std::vector<Request> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // The size is part of the file name, so two cases of equal size write the same file with the
    // same content.
    std::string file_of(std::size_t n) {
        std::string p = dir_.string() + "/body" + std::to_string(n);
        std::ofstream(p, std::ios::binary) << std::string(n, 'a');
        return p;
    }

    IoPool pool_{3};
    TempDir dir_;
    std::shared_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::string base_;
    std::mutex mu_;
    std::vector<Request> seen_;
};

TEST_F(HttpServerTest, BothProtocolsCarryMethodTargetHeadersAndBody) {
    // With prior knowledge curl speaks HTTP/2 from the first byte, without an upgrade, so both
    // protocols must be told apart on the same port.
    for (std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(proto);
        seen_.clear();
        auto r = curl({proto, "-X", "PATCH", "-H", "X-Tag: one", "--data-binary", "hello", base_ + "/a/b?x=1"});
        ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
        EXPECT_EQ(r.http_version, proto == "--http1.1" ? "1.1" : "2");
        EXPECT_EQ(r.status, 201u);
        EXPECT_EQ(r.header("x-echo-method"), "PATCH");
        // The handler sets no Content-Length; the server adds it from the body.
        EXPECT_EQ(r.header("content-length"), "5");
        EXPECT_EQ(r.body, "got 5");
        auto s = seen();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].method, "PATCH");
        EXPECT_EQ(s[0].target, "/a/b?x=1");
        EXPECT_EQ(s[0].body, "hello");
        EXPECT_EQ(s[0].http2, proto != "--http1.1");
        // HTTP/2 sends field names in lower case, while HTTP/1.1 keeps curl's spelling, so either
        // form counts.
        bool tag = false;
        for (auto& [n, v] : s[0].headers)
            if ((n == "X-Tag" || n == "x-tag") && v == "one") tag = true;
        EXPECT_TRUE(tag);
    }
}

// The limit itself still passes: 2097152 bytes give 201, one more gives 413, whether the length is
// declared up front or only found out while reading.
TEST_F(HttpServerTest, BodyLimitIsTwoMebibytes) {
    const std::size_t limit = 2 * 1024 * 1024;
    struct Case {
        std::string proto;
        std::size_t size;
        bool chunked;
        unsigned status;
    } cases[] = {
        {"--http1.1", limit, false, 201},     {"--http1.1", limit + 1, false, 413},
        {"--http1.1", limit + 1, true, 413},  {"--http1.1", limit, true, 201},
        {"--http2-prior-knowledge", limit, false, 201},
        {"--http2-prior-knowledge", limit + 1, false, 413},
        {"--http2-prior-knowledge", limit + 1, true, 413},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.proto + " " + std::to_string(c.size) + (c.chunked ? " chunked" : ""));
        seen_.clear();
        // The "@" makes curl read the body from the file instead of taking the argument as the
        // body.
        std::vector<std::string> args{c.proto, "--data-binary", "@" + file_of(c.size)};
        // HTTP/2 has no chunked coding: there the body goes without a declared length
        if (c.chunked)
            args.insert(args.end(), {"-H", c.proto == "--http1.1" ? "Transfer-Encoding: chunked" : "Content-Length:"});
        args.push_back(base_ + "/x");
        auto r = curl(args);
        EXPECT_EQ(r.status, c.status) << r.stderr_text;
        // A body that is too large must be refused before the handler: with 413 the list stays
        // empty, with 201 it holds exactly one request.
        EXPECT_EQ(seen().size(), c.status == 201 ? 1u : 0u);
        if (c.status == 201) {
            EXPECT_EQ(seen()[0].body.size(), c.size);
        }
    }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
    auto out = raw_exchange(port_,
                            "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                            "Connection: close\r\n\r\nabc");
    // rfind with position 0 is a prefix test: the interim answer has to come first and the final
    // head has to follow it directly.
    EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n", 0), 0u) << out;
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].body, "abc");
}

TEST_F(HttpServerTest, HeadGetsLengthButNoBody) {
    auto out = raw_exchange(port_, "HEAD /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // HEAD announces the length a GET would have, here that of "got 0".
    EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos) << out;
    // The output ends with the blank line that closes the head, so no body byte follows it.
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
    auto r = curl({"--http2-prior-knowledge", "-I", base_ + "/x"});
    EXPECT_EQ(r.status, 201u) << r.stderr_text;
    EXPECT_EQ(r.header("content-length"), "5");
    EXPECT_EQ(r.body.find("got"), std::string::npos);  // curl -I writes the head into the body file
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    // Both requests are handed over as one string, so bytes of the second may be read together
    // with the first and must not be lost.
    auto out = raw_exchange(port_,
                            "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
                            "GET /2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // The second search starts one past the first hit so that it cannot find it again. If there
    // was no first hit, npos + 1 wraps to 0 and the search fails once more.
    std::size_t first = out.find("HTTP/1.1 201"), second = out.find("HTTP/1.1 201", first + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos) << out;
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].target, "/2");
}

TEST_F(HttpServerTest, MalformedInputIsRefusedAndTheServerGoesOn) {
    // The value of 70 * 1024 characters makes a head that is well formed but too long. The last
    // string gives its length because it contains a zero byte, where a plain literal would end.
    const std::string cases[] = {
        "hello there\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: zz\r\n\r\n",
        "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nX: " + std::string(70 * 1024, 'v') + "\r\n\r\n",
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff'),
        std::string("\x16\x03\x01\x02\x00\x01", 6),
    };
    for (auto& c : cases) {
        auto out = raw_exchange(port_, c);
        // Only the inputs that start like HTTP/1.1 text must get a 4xx answer. For the other two
        // the test asks just that the handler is not called and the server keeps running.
        if (c.starts_with("GET") || c.starts_with("hello")) {
            EXPECT_TRUE(out.starts_with("HTTP/1.1 4")) << out;
        }
    }
    EXPECT_TRUE(seen().empty());
    // A normal request after all the bad ones shows that none of them stopped the server from
    // accepting.
    auto r = curl({base_ + "/still"});
    EXPECT_EQ(r.status, 201u);
}

// A bare HTTP/2 client (nghttp2) for header forms curl does not send: returns the status.
int h2_request(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& fields) {
    // nghttp2 passes the address of this struct to each callback as its last argument. The status
    // stays 0 when the stream ends without an answer, so a refusal by reset also differs from 201.
    struct Client {
        int status = 0;
        bool closed = false;
    } client;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    // Name and value arrive as pointer and length, so they are wrapped with their sizes before
    // they are compared or parsed.
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* u) {
            if (std::string_view((const char*)n, nl) == ":status")
                static_cast<Client*>(u)->status = std::stoi(std::string((const char*)v, vl));
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t, uint32_t, void* u) {
        static_cast<Client*>(u)->closed = true;
        return 0;
    });
    nghttp2_session* session;
    nghttp2_session_client_new(&session, cbs, &client);
    // The session has taken its own copy of the callbacks, so the set can be freed here.
    nghttp2_session_callbacks_del(cbs);
    // A client's connection has to open with a SETTINGS frame, even an empty one, so it is queued
    // ahead of the request.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<nghttp2_nv> nva;
    // The entries point into the caller's strings. Without the no-copy flags nghttp2 copies them
    // at submit, so they need to live only until then.
    for (auto& [n, v] : fields)
        nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    // Without a data provider the request has no body, and its header block already ends the
    // client's side of the stream.
    nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);

    boost::asio::io_context ctx;
    boost::asio::ip::tcp::socket sock(ctx);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // After ten seconds of silence recv fails and the loop ends, so a server that never answers
    // fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Everything queued goes out before each read: first the preface, settings and request, later
    // the replies the session itself owes, such as acknowledgements. Reading first would wait for
    // a server that has been asked nothing.
    while (!client.closed) {
        const uint8_t* data;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session, &data)) > 0) boost::asio::write(sock, boost::asio::buffer(data, n));
        char buf[16384];
        auto got = ::recv(sock.native_handle(), buf, sizeof buf, 0);
        if (got <= 0) break;
        // The callbacks run inside this call, so closed can be set by the time the loop tests it
        // again.
        nghttp2_session_mem_recv(session, (const uint8_t*)buf, got);
    }
    nghttp2_session_del(session);
    return client.status;
}

TEST_F(HttpServerTest, Http2FieldsReachTheHandlerAsHttp1WouldCarryThem) {
    int status = h2_request(port_, {{":method", "GET"},
                                    {":scheme", "http"},
                                    {":authority", "hooks.example:8"},
                                    {":path", "/c"},
                                    {"cookie", "a=1"},
                                    {"x-one", "1"},
                                    {"cookie", "b=2"}});
    EXPECT_EQ(status, 201);
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    // The authority becomes "host" at the front, the other pseudo fields are left out, and the two
    // cookie fields are joined with "; " into one that stands after "x-one".
    EXPECT_EQ(s[0].headers, (HeaderList{{"host", "hooks.example:8"}, {"x-one", "1"}, {"cookie", "a=1; b=2"}}));
}

// Framing that would let a body pass for a second request (which would be captured as made
// up), or a second Host: one answer, the connection closed, the handler never called.
TEST_F(HttpServerTest, FramingThatHidesASecondRequestIsRefused) {
    // A complete request placed where the body of the first one would begin. A server that
    // misjudged where the first ends would read it as a request of its own.
    const std::string second = "POST /wh-fake99/made-up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                               "Connection: close\r\n\r\nfake";
    // In "gzip, chunked" the last coding still marks the end of the body, so the framing is clear
    // and only the coding is unsupported: 501. The other codings leave the framing in doubt: 400.
    // The "Host: y" row adds to the "Host: x" already sent.
    const struct {
        const char* fields;
        const char* answer;
    } cases[] = {
        {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400 "},
        {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 400 "},
        {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 "},
        {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 "},
        {"Transfer-Encoding: gzip\r\nContent-Length: 4\r\n", "HTTP/1.1 400 "},
        {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 "},
        {"Host: y\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        auto out = raw_exchange(port_, std::string("POST /wh-abc123 HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n" + second);
        EXPECT_TRUE(out.starts_with(c.answer)) << out;
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
        // The search starts at 1 to pass over the status line at 0; a hit further on would be a
        // second answer.
        EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << out;
    }
    // Over HTTP/2 the session itself refuses such fields; the stream never reaches the handler.
    EXPECT_NE(h2_request(port_, {{":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/te"},
                                 {"transfer-encoding", "chunked"}}),
              201);
    EXPECT_NE(h2_request(port_, {{":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/host"},
                                 {"host", "x"}, {"host", "y"}}),
              201);
    EXPECT_TRUE(seen().empty());
}

// A chunked body's trailers are not request headers.
TEST_F(HttpServerTest, TrailersAreNotTakenForHeaders) {
    // The zero chunk ends the data and two trailer fields follow. Merged into the headers, "Host:
    // y" would look like a second Host.
    auto out = raw_exchange(port_, "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                   "3\r\nabc\r\n0\r\nX-Trailer: t\r\nHost: y\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 201 ")) << out;
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].body, "abc");
    EXPECT_EQ(s[0].headers,
              (HeaderList{{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Connection", "close"}}));
}

TEST(HttpServerBind, TakenPortIsAnError) {
    IoPool pool(1);
    auto handler = [](Request) -> boost::asio::awaitable<Response> { co_return Response{}; };
    auto a = Server::bind(pool.executor(), "127.0.0.1", 0, handler);
    ASSERT_TRUE(a);
    // The first server is still held by a, and binding alone is enough to occupy the port, since
    // neither server is started.
    auto b = Server::bind(pool.executor(), "127.0.0.1", (*a)->local_port(), handler);
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message.find("in use"), std::string::npos) << b.error().message;
    // The .invalid ending is reserved for names that do not exist, so the lookup is bound to fail.
    auto c = Server::bind(pool.executor(), "no-such-host.invalid", 0, handler);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "could not resolve to any address");
}

}  // namespace

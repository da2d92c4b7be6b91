// Test kind: integration
// Request heads a careful attacker on this machine would send: framing that hides a second
// request, a second Host, hop-by-hop fields and trailers, and a route back to the proxy.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/descriptors.hpp"
#include "testing/proxy_fixture.hpp"
#include "testing/eventually.hpp"

using namespace std::chrono_literals;
using pw::testing::ParsedResponse;
using pw::testing::ProxyHarness;
using pw::testing::ScriptedUpstream;

namespace {

ScriptedUpstream::Script answer_ok() {
    return [](int fd, ScriptedUpstream& self) {
        if (self.read_request(fd).empty()) return;
        pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
}

std::vector<ParsedResponse> exchange(std::uint16_t port, const std::string& raw) {
    return pw::testing::parse_responses(pw::testing::raw_exchange(port, raw, 5s));
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Routed {
    ProxyHarness h;
    explicit Routed(const std::string& routes) : h({}, false) {
        std::ofstream(h.cfg.routes_path) << routes;
        h.start();
    }
};

}  // namespace

// The body of each of these would be read as a second request, routed by its own Host (or
// the request would be routed by one Host and reach the server with two): one answer, the
// connection closed, and neither local server reached.
TEST(ProxyHeadRules, FramingThatHidesASecondRequestIsRefused) {
    ScriptedUpstream app(answer_ok()), other(answer_ok());
    Routed r("app.localhost:" + std::to_string(app.port()) + "\nother.localhost:" + std::to_string(other.port()));
    const std::string second = "GET /smuggled HTTP/1.1\r\nHost: other.localhost\r\nConnection: close\r\n\r\n";
    const struct {
        const char* fields;
        unsigned status;
        const char* text;
    } cases[] = {
        {"Transfer-Encoding: xchunked\r\n", 400, "Invalid Transfer-Encoding"},
        {"Transfer-Encoding: gzip\r\n", 400, "Invalid Transfer-Encoding"},
        {"Transfer-Encoding: chunked, gzip\r\n", 400, "Invalid Transfer-Encoding"},
        {"Transfer-Encoding: chunked, chunked\r\n", 400, "Invalid Transfer-Encoding"},
        {"Transfer-Encoding: \r\n", 400, "Invalid Transfer-Encoding"},
        {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400, "Invalid Transfer-Encoding"},
        {"Transfer-Encoding: gzip, chunked\r\n", 501, "Unsupported Transfer-Encoding"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501, "Unsupported Transfer-Encoding"},
        {"Host: other.localhost\r\n", 400, "Multiple Host headers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        auto res = exchange(r.h.http_port(), std::string("POST / HTTP/1.1\r\nHost: app.localhost\r\n") + c.fields +
                                                 "\r\n" + (c.status == 501 ? "0\r\n\r\n" : "") + second);
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].status, c.status);
        EXPECT_EQ(res[0].body, c.text);
        EXPECT_EQ(res[0].values("Connection"), (std::vector<std::string>{"close"}));
    }
    // HTTP/1.0 knows no transfer coding.
    auto old = exchange(r.h.http_port(), "POST / HTTP/1.0\r\nHost: app.localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "0\r\n\r\n" + second);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].status, 400u);
    EXPECT_TRUE(app.requests().empty());
    EXPECT_TRUE(other.requests().empty());

    // The one coding that is read, in any letter case, still goes through.
    auto fine = exchange(r.h.http_port(), "POST / HTTP/1.1\r\nHost: app.localhost\r\nTransfer-Encoding: Chunked\r\n"
                                          "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    ASSERT_EQ(fine.size(), 1u);
    EXPECT_EQ(fine[0].status, 200u);
    ASSERT_EQ(app.requests().size(), 1u);
    EXPECT_TRUE(app.requests()[0].ends_with("\r\n\r\nabc")) << app.requests()[0];
}

// Fields for this hop only stay here: those the Connection header names, HTTP2-Settings, and
// a chunked body's trailers, which never join the forwarded head.
TEST(ProxyHeadRules, HopByHopFieldsAndTrailersAreNotForwarded) {
    ScriptedUpstream app(answer_ok());
    Routed r("app.localhost:" + std::to_string(app.port()) + "\nother.localhost:1");
    const struct {
        std::string request;
        std::vector<std::string> absent;  // lower-case field lines (or their start) the server must not see
        std::vector<std::string> present;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: app.localhost\r\nConnection: close, X-Secret\r\nX-Secret: s\r\nX-Kept: k\r\n\r\n",
         {"x-secret:", "connection: close, x-secret"},
         {"x-kept: k\r\n", "\r\nconnection: close\r\n"}},
        {"GET /b HTTP/1.1\r\nHost: app.localhost\r\nConnection: Upgrade, HTTP2-Settings\r\nConnection: close\r\n"
         "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\n\r\n",
         {"upgrade:", "http2-settings:"},
         {"host: app.localhost\r\n"}},
        // Connection fields apart from each other: each one's names stay on this hop.
        {"GET /e HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\nX-Kept: k\r\nConnection: X-Secret\r\n"
         "X-Secret: s\r\n\r\n",
         {"x-secret:"},
         {"x-kept: k\r\n"}},
        {"GET /c HTTP/1.1\r\nHost: app.localhost\r\nHTTP2-Settings: AAMAAABk\r\nConnection: close\r\n\r\n",
         {"http2-settings:"},
         {"get /c http/1.1\r\n"}},
        {"POST /d HTTP/1.1\r\nHost: app.localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "3\r\nabc\r\n0\r\nX-Trailer: t\r\nHost: other.localhost\r\n\r\n",
         {"x-trailer:", "host: other.localhost", "transfer-encoding:"},
         {"content-length: 3\r\n"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.request);
        auto res = exchange(r.h.http_port(), c.request);
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].status, 200u);
        ASSERT_EQ(app.requests().size(), i + 1);
        const std::string got = lower(app.requests()[i]);
        for (const auto& a : c.absent) EXPECT_EQ(got.find("\r\n" + a), std::string::npos) << a << " in " << got;
        for (const auto& p : c.present) EXPECT_NE(got.find(p), std::string::npos) << p << " not in " << got;
    }
}

// A route to the proxy's own port (or one the helper forwards to it) would have one request
// open connections to itself until the descriptors run out: it is answered at once instead.
TEST(ProxyLoop, RouteToTheProxysOwnPortIsAnsweredWithoutConnecting) {
    ProxyHarness h;
    h.set_routes("loop.localhost:" + std::to_string(h.http_port()) + "\ntls.localhost:" +
                 std::to_string(h.https_port()) + "\nhelper.localhost:80");
    ASSERT_TRUE(h.wait_route("helper.localhost", 80));
    // The proxy's connection loops start with their first connections: let each one start.
    for (int i = 0; i < 8; ++i)
        exchange(h.http_port(), "GET / HTTP/1.1\r\nHost: loop.localhost\r\nConnection: close\r\n\r\n");
    const int before = pw::testing::open_descriptors();
    for (const char* host : {"loop.localhost", "tls.localhost", "helper.localhost"}) {
        SCOPED_TRACE(host);
        auto res = exchange(h.http_port(), std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].status, 508u);
        EXPECT_EQ(res[0].values("Content-Type"), (std::vector<std::string>{"text/html"}));
        EXPECT_NE(res[0].body.find("Routing Loop Detected"), std::string::npos);
        EXPECT_NE(res[0].body.find(host), std::string::npos);
    }
    // The proxy's side of each client connection closes with it; nothing else was opened.
    // (A client connection of the warm-up may still be closing when `before` is taken.)
    pw::testing::eventually([&] { return pw::testing::open_descriptors() <= before; });
    EXPECT_LE(pw::testing::open_descriptors(), before) << pw::testing::describe_descriptors();
}

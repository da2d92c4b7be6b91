// Test kind: integration
#include "proxy/proxy_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/proxy_fixture.hpp"
#include "testing/eventually.hpp"

using namespace std::chrono_literals;
using pw::testing::ParsedResponse;
using pw::testing::ProxyHarness;
using pw::testing::ScriptedUpstream;

namespace {

// An upstream that answers every request with `response` (after reading the request).
ScriptedUpstream::Script answer(std::string response) {
    // Each call handles one request and sends one response. An empty read means no request came,
    // so nothing is sent back. The response is captured by value because the script runs long
    // after this function's parameter is gone.
    return [response](int fd, ScriptedUpstream& self) {
        if (self.read_request(fd).empty()) return;
        pw::testing::send_all(fd, response);
    };
}

// Gives the first answer only, so a test that cares how many answers came must parse the raw bytes
// itself. With no parsable answer it returns a default ParsedResponse, so the test fails on its
// status or body check instead of calling front() on an empty vector.
ParsedResponse one(std::uint16_t port, const std::string& raw, bool head_only = false) {
    auto out = pw::testing::parse_responses(pw::testing::raw_exchange(port, raw), head_only);
    return out.empty() ? ParsedResponse{} : out.front();
}

// Sends `raw` on the open connection `fd` and reads until one whole answer came; its body.
std::string kept_alive_body(int fd, const std::string& raw) {
    // A negative descriptor from a failed connect ends here with an empty body, which then fails
    // the caller's comparison.
    if (fd < 0 || !pw::testing::send_all(fd, raw)) return {};
    std::string got;
    char buf[4096];
    // The whole buffer is parsed again after each recv, so an answer split over several reads is
    // still found. The 5000 ms limit applies to each wait, not to the whole answer. Timeout, error
    // and end of stream all return an empty string, so this helper can't tell an empty body from a
    // failure. Bytes after the first answer are lost with `got`: send one request per call.
    for (;;) {
        auto res = pw::testing::parse_responses(got);
        if (!res.empty() && res.front().ok) return res.front().body;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return {};
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        got.append(buf, static_cast<std::size_t>(n));
    }
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char holds for bytes above 0x7f.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". It is a plain substring count, so looking for "connection:" would also count a field
// whose longer name ends that way.
int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Holds back the harness start until the routes file is written, so the first load already sees
// the routes and tests can send requests without wait_route. Routes are "host:port" entries
// separated by newlines; `tune` changes the proxy's configuration for one test.
struct Routed {
    ProxyHarness h;
    explicit Routed(const std::string& routes, const std::function<void(pw::ProxyConfig&)>& tune = {})
        : h(tune, false) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before start() runs. A named stream would still hold the text in its buffer at
        // that point.
        std::ofstream(h.cfg.routes_path) << routes;
        h.start();
    }
};

}  // namespace

TEST(ProxyHttp, ForwardsByHostAndCopiesHeaders) {
    // The hop-by-hop fields sit between the two X-Dup lines on purpose: dropping them must neither
    // merge the duplicates nor change their order.
    ScriptedUpstream up(answer("HTTP/1.1 201 Created\r\nX-Dup: 1\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
                               "X-Dup: 2\r\nContent-Length: 5\r\n\r\nhello"));
    Routed r("myapp.localhost:" + std::to_string(up.port()));
    // The Host carries port 8080 although the route names none: the port is ignored when the route
    // is looked up, yet the target must receive the Host exactly as the client wrote it. The
    // spoofed X-Forwarded-Proto must likewise arrive unchanged.
    auto res = one(r.h.http_port(),
                   "GET /path?q=1 HTTP/1.1\r\nHost: myapp.localhost:8080\r\nX-Forwarded-Proto: spoof\r\n"
                   "Accept: a\r\nAccept: b\r\nConnection: keep-alive, close\r\nKeep-Alive: 5\r\n\r\n");
    EXPECT_EQ(res.status, 201u);
    EXPECT_EQ(res.body, "hello");
    EXPECT_EQ(res.values("X-Dup"), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(res.has("Keep-Alive"));
    EXPECT_EQ(res.values("Content-Length"), (std::vector<std::string>{"5"}));
    ASSERT_EQ(up.requests().size(), 1u);
    const std::string got = up.requests()[0];
    EXPECT_TRUE(got.starts_with("GET /path?q=1 HTTP/1.1\r\n")) << got;
    EXPECT_NE(got.find("Host: myapp.localhost:8080\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Accept: a\r\nAccept: b\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("X-Forwarded-Proto: spoof\r\n"), std::string::npos);
    // The client's connection headers are dropped; the one that goes is the proxy's own close.
    EXPECT_EQ(count_of(lower(got), "connection:"), 1) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(lower(got).find("keep-alive:"), std::string::npos) << got;
    EXPECT_EQ(got.find("X-Forwarded-Ssl"), std::string::npos) << "no X-Forwarded headers added over HTTP";
    EXPECT_EQ(got.find("X-Forwarded-For"), std::string::npos);
}

// Pins down how a Host becomes a route key: a port is cut off, a trailing dot is kept as part of
// the name, and letter case counts, so MyApp does not match myapp. A Host with non-ASCII bytes is
// answered just like a missing one. The request without any Host uses HTTP/1.0, where that field
// is not required.
TEST(ProxyHttp, HostRules) {
    ScriptedUpstream up(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    Routed r("myapp.localhost:" + std::to_string(up.port()) + "\ntrail.localhost.:" + std::to_string(up.port()));
    const auto port = r.h.http_port();
    struct Case {
        std::string request;
        unsigned status;
        std::string body_part;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: myapp.localhost\r\nConnection: close\r\n\r\n", 200, "ok"},
        {"GET / HTTP/1.1\r\nHost: myapp.localhost:1234\r\nConnection: close\r\n\r\n", 200, "ok"},
        {"GET / HTTP/1.1\r\nHost: trail.localhost.\r\nConnection: close\r\n\r\n", 200, "ok"},
        {"GET / HTTP/1.1\r\nHost: MyApp.localhost\r\nConnection: close\r\n\r\n", 404, "MyApp.localhost"},
        {"GET / HTTP/1.0\r\n\r\n", 400, "Missing Host header"},
        {"GET / HTTP/1.1\r\nHost: my\xc3\xa4pp.localhost\r\nConnection: close\r\n\r\n", 400, "Missing Host header"},
    };
    for (const auto& c : cases) {
        auto res = one(port, c.request);
        EXPECT_EQ(res.status, c.status) << c.request;
        // For the 404 case this also checks that the page shows the name in the letter case the
        // client sent.
        EXPECT_NE(res.body.find(c.body_part), std::string::npos) << c.request;
        if (c.status == 400) {
            EXPECT_EQ(res.body, "Missing Host header");
            EXPECT_FALSE(res.has("Content-Type"));
        }
    }
}

TEST(ProxyHttp, NotFoundPageEscapesTheNameTwice) {
    ProxyHarness h;
    // The name contains all five characters that matter in HTML text and attributes: <, >, &,
    // double quote and single quote. The port is there to show that it doesn't reach the page.
    auto res = one(h.http_port(), "GET / HTTP/1.1\r\nHost: a<b>&\"c'.localhost:99\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.values("content-type"), (std::vector<std::string>{"text/html"}));
    const std::string esc = "a&lt;b&gt;&amp;&quot;c&#39;.localhost";
    // One occurrence is the page's statement of which domain is missing, the other is the
    // Configure step. A third, or an unescaped one, would mean the name is inserted somewhere this
    // test doesn't know.
    EXPECT_EQ(count_of(res.body, esc), 2);
    EXPECT_EQ(res.body.find("a<b>"), std::string::npos);
    EXPECT_EQ(res.body.find(":99"), std::string::npos);
    std::vector<std::string> in_order = {"<title>Domain Not Configured - PondWisp</title>",
                                         "Domain Not Configured</h1>",
                                         esc,
                                         "Open PondWisp",
                                         "Launch the app from your dock or applications folder.",
                                         "Add Domain",
                                         "Click <code>+ Add Domain</code> in the sidebar.",
                                         "Configure",
                                         "Set domain to <code>" + esc + "</code> and your target port.",
                                         "Enable Proxy",
                                         "Toggle the switch on, then refresh this page.",
                                         "PondWisp routes <code>.localhost</code> domains to your dev servers."};
    // Each search starts one past the beginning of the previous hit, so a string that occurs only
    // earlier in the page fails. That is how the list proves order as well as presence, and why
    // the escaped name can appear in it twice.
    std::size_t at = 0;
    for (const auto& s : in_order) {
        auto found = res.body.find(s, at);
        ASSERT_NE(found, std::string::npos) << s;
        at = found + 1;
    }
    EXPECT_NE(res.body.find("<meta charset=\"UTF-8\">"), std::string::npos);
    EXPECT_NE(res.body.find("width=device-width, initial-scale=1.0"), std::string::npos);
}

// A Host may hold a tab: the log lines that name the host escape it.
TEST(ProxyHttp, HostInLogLinesIsEscaped) {
    // Declared before the harness so that lines logged during startup are captured too; the last
    // loop checks every captured message for a raw tab.
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    ProxyHarness h;
    // Routing the name back to the proxy's own port gives the loop answer, 508, and its log line
    // without needing an upstream. The harness is already running here, so the test has to wait
    // for the new route before sending.
    h.set_routes("lo\top.localhost:" + std::to_string(h.http_port()));
    ASSERT_TRUE(h.wait_route("lo\top.localhost", h.http_port()));
    EXPECT_EQ(one(h.http_port(), "GET / HTTP/1.1\r\nHost: un\tknown.localhost\r\nConnection: close\r\n\r\n").status, 404u);
    EXPECT_EQ(one(h.http_port(), "GET / HTTP/1.1\r\nHost: lo\top.localhost\r\nConnection: close\r\n\r\n").status, 508u);
    EXPECT_TRUE(logs.contains("Unknown domain: un\\x09known.localhost"));
    EXPECT_TRUE(logs.contains("Routing loop: lo\\x09op.localhost is routed to port "));
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find('\t'), std::string::npos) << line;
}

TEST(ProxyHttp, StoppedTargetGets502WithoutReadingTheBody) {
    // A port that was just free.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. Once the acceptor is closed nothing listens there,
    // so a connection to it is refused at once instead of timing out.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    auto dead = probe.local_endpoint().port();
    probe.close();
    Routed r("dead.localhost:" + std::to_string(dead));
    auto t0 = std::chrono::steady_clock::now();
    int fd = pw::testing::connect_loopback(r.h.http_port());
    // Only 7 of the 100000 announced bytes are sent and the client then waits. A proxy that read
    // the body before connecting would hang here, so a quick 502 shows that the connection to the
    // target is tried first.
    pw::testing::send_all(fd, "POST / HTTP/1.1\r\nHost: dead.localhost\r\nContent-Length: 100000\r\n\r\npartial");
    auto raw = pw::testing::read_until_close(fd, 5s);
    ::close(fd);
    auto res = pw::testing::parse_responses(raw);
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res[0].status, 502u);
    EXPECT_EQ(res[0].body, "Target server not running");
    // The rest of the body was never read, so the connection can't be reused: bytes that arrived
    // later would be taken for the next request.
    EXPECT_EQ(res[0].values("Connection"), (std::vector<std::string>{"close"}));
    // The bound lies below the 5s read limit above, so the test can't pass by merely running into
    // that limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A whole request goes out right behind the connect: a refused one still gets the 502, and
// the connection serves the next request.
TEST(ProxyHttp, StoppedTargetGets502AndTheConnectionGoesOn) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    auto dead = probe.local_endpoint().port();
    probe.close();
    ScriptedUpstream live(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    Routed r("dead.localhost:" + std::to_string(dead) + "\nlive.localhost:" + std::to_string(live.port()));
    int fd = pw::testing::connect_loopback(r.h.http_port());
    // Both requests go out in one write, so the second is already waiting when the first
    // connection attempt fails. The 502 must consume the first request and no more.
    pw::testing::send_all(fd, "GET / HTTP/1.1\r\nHost: dead.localhost\r\n\r\n"
                              "GET / HTTP/1.1\r\nHost: live.localhost\r\nConnection: close\r\n\r\n");
    auto raw = pw::testing::read_until_close(fd, 5s);
    ::close(fd);
    auto res = pw::testing::parse_responses(raw);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].status, 502u);
    EXPECT_EQ(res[0].body, "Target server not running");
    // Unlike the refused POST with an unfinished body, this request was read completely, so the
    // 502 doesn't announce a close.
    EXPECT_TRUE(res[0].values("Connection").empty());
    EXPECT_EQ(res[1].status, 200u);
    EXPECT_EQ(res[1].body, "ok");
}

TEST(ProxyHttp, Ipv6OnlyUpstreamIsReached) {
    // Held by pointer because the constructor throws where there is no IPv6 loopback, and because
    // the upstream must outlive the try block. On such machines the test is skipped, not failed.
    std::unique_ptr<ScriptedUpstream> up;
    try {
        up = std::make_unique<ScriptedUpstream>(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"), true);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    Routed r("six.localhost:" + std::to_string(up->port()));
    auto res = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: six.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "v6");
}

TEST(ProxyHttp, UpstreamTimeouts) {
    // Reads the request but sends nothing back. The 1500 ms sleep has to stay well above the 300
    // ms limits set below, or the connection would end before the proxy's own timeout fires and
    // give a different answer.
    ScriptedUpstream silent([](int fd, ScriptedUpstream& self) {
        self.read_request(fd);
        std::this_thread::sleep_for(1500ms);
    });
    // Sends a complete 200 head and 5 of the 100 announced bytes. The client must still get a 504,
    // which is possible only because the proxy sends nothing on until the whole body has arrived.
    ScriptedUpstream stalls_body([](int fd, ScriptedUpstream& self) {
        self.read_request(fd);
        pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
        std::this_thread::sleep_for(1500ms);
    });
    Routed r("silent.localhost:" + std::to_string(silent.port()) + "\nstall.localhost:" +
                 std::to_string(stalls_body.port()),
             [](pw::ProxyConfig& c) {
                 c.upstream_head_timeout = 300ms;
                 c.response_body_timeout = 300ms;
             });
    auto a = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: silent.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 504u);
    EXPECT_EQ(a.body, "Request to target timed out");
    auto b = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: stall.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(b.status, 504u);
    EXPECT_EQ(b.body, "Response body timeout");
}

TEST(ProxyHttp, AnnouncedBodyNeverSentGets408) {
    ScriptedUpstream up(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    Routed r("up.localhost:" + std::to_string(up.port()), [](pw::ProxyConfig& c) { c.request_body_timeout = 300ms; });
    int fd = pw::testing::connect_loopback(r.h.http_port());
    // Sends 3 of the 10 announced bytes and then stays silent, with the connection open, so that
    // the body timeout decides the outcome and not an end of stream.
    pw::testing::send_all(fd, "POST / HTTP/1.1\r\nHost: up.localhost\r\nContent-Length: 10\r\n\r\nabc");
    auto res = pw::testing::parse_responses(pw::testing::read_until_close(fd, 5s));
    ::close(fd);
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res[0].status, 408u);
    EXPECT_EQ(res[0].body, "Request body timeout");
    // The target must not see even the request head: the request is passed on only after its body
    // is complete.
    EXPECT_TRUE(up.requests().empty());
}

TEST(ProxyHttp, ChunkedBothWaysBecomeKnownLengths) {
    // The chunks hold 5 and 6 bytes, which gives the Content-Length of 11 expected by the client.
    // In the other direction the request's chunks of 3 and 4 bytes must reach the target as
    // Content-Length: 7 followed by abcdefg.
    ScriptedUpstream up(answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
    Routed r("up.localhost:" + std::to_string(up.port()));
    auto res = one(r.h.http_port(),
                   "POST /u HTTP/1.1\r\nHost: up.localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                   "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "hello world");
    EXPECT_FALSE(res.has("Transfer-Encoding"));
    EXPECT_EQ(res.values("Content-Length"), (std::vector<std::string>{"11"}));
    ASSERT_EQ(up.requests().size(), 1u);
    const std::string got = up.requests()[0];
    EXPECT_EQ(lower(got).find("transfer-encoding"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Length: 7\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nabcdefg")) << got;
}

TEST(ProxyHttp, CloseDelimitedAndTruncatedResponses) {
    // With neither a length nor chunks, the end of the stream is the only mark of where the body
    // ends. The proxy counts what it read, so the client gets a Content-Length of 13.
    ScriptedUpstream eof_body([](int fd, ScriptedUpstream& self) {
        self.read_request(fd);
        pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\n\r\nuntil the end");
        ::shutdown(fd, SHUT_WR);
    });
    // Ends the stream after 10 of 100 bytes. Because the length was announced, the same end of
    // stream is now an error, and the client gets a 502 instead of a shortened 200.
    ScriptedUpstream cut([](int fd, ScriptedUpstream& self) {
        self.read_request(fd);
        pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
        ::shutdown(fd, SHUT_WR);
    });
    // Takes the request and ends without sending a byte. The answer and the log line speak of
    // sending the request, although the target did read it: this failure covers everything up to
    // the response head.
    ScriptedUpstream closes([](int fd, ScriptedUpstream& self) { self.read_request(fd); });
    Routed r("eof.localhost:" + std::to_string(eof_body.port()) + "\ncut.localhost:" + std::to_string(cut.port()) +
             "\nclose.localhost:" + std::to_string(closes.port()));
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    auto a = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: eof.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "until the end");
    EXPECT_EQ(a.values("Content-Length"), (std::vector<std::string>{"13"}));
    auto b = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: cut.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(b.status, 502u);
    EXPECT_EQ(b.body, "Failed to read response body");
    EXPECT_TRUE(logs.contains("Response body error: "));
    auto c = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: close.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.status, 502u);
    EXPECT_EQ(c.body, "Failed to send request to target");
    EXPECT_TRUE(logs.contains("Send request error: "));
}

TEST(ProxyHttp, ExpectContinueIsAnsweredOnceTheTargetStands) {
    ScriptedUpstream up(answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
    Routed r("up.localhost:" + std::to_string(up.port()));
    int fd = pw::testing::connect_loopback(r.h.http_port());
    // The body is held back, as a client using Expect does, so the interim answer must come from
    // the proxy on its own. The target can't have caused it, since it replies only after reading a
    // request.
    pw::testing::send_all(fd, "PUT /f HTTP/1.1\r\nHost: up.localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "no interim answer";
    char buf[256];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // Compared as a whole: the interim answer has no fields, and nothing of the final answer may
    // come before the body is sent.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    pw::testing::send_all(fd, "12345");
    ::shutdown(fd, SHUT_WR);
    auto res = pw::testing::parse_responses(pw::testing::read_until_close(fd, 5s));
    ::close(fd);
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res[0].status, 200u);
    ASSERT_EQ(up.requests().size(), 1u);
    EXPECT_TRUE(up.requests()[0].ends_with("\r\n\r\n12345"));
}

TEST(ProxyHttp, InterimAnswersFromTheTargetAreSkipped) {
    // Each interim head ends with its own blank line, and the 103 also carries a field. The proxy
    // has to start over after each of them until it reaches the 200. As one() returns the first
    // answer it parses, an interim head passed on to the client would fail the status check.
    ScriptedUpstream up(answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    Routed r("up.localhost:" + std::to_string(up.port()));
    auto res = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: up.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "ok");
}

TEST(ProxyHttp, FramingOfHeadAndBodilessStatuses) {
    ScriptedUpstream head(answer("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"));
    ScriptedUpstream no_content(answer("HTTP/1.1 204 No Content\r\n\r\n"));
    ScriptedUpstream not_modified(answer("HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"));
    Routed r("head.localhost:" + std::to_string(head.port()) + "\nnc.localhost:" + std::to_string(no_content.port()) +
             "\nnm.localhost:" + std::to_string(not_modified.port()));
    const auto port = r.h.http_port();
    // Keep-alive: a second request on the same connection proves the framing.
    auto raw = pw::testing::raw_exchange(
        port, "HEAD / HTTP/1.1\r\nHost: head.localhost\r\n\r\nGET / HTTP/1.1\r\nHost: nc.localhost\r\n\r\n"
              "GET / HTTP/1.1\r\nHost: nm.localhost\r\nConnection: close\r\n\r\n");
    // The HEAD answer is checked by hand because it announces 1234 bytes that never follow. A
    // parser unaware of the method would swallow the next two answers as its body, so only the
    // bytes after the first blank line go to parse_responses.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("Content-Length: 1234\r\n"), std::string::npos) << raw;
    auto after_head = raw.find("\r\n\r\n");
    ASSERT_NE(after_head, std::string::npos);
    auto rest = pw::testing::parse_responses(raw.substr(after_head + 4));
    // Exactly two answers must remain. A stray body byte after the HEAD, 204 or 304 answer would
    // shift the start of the next one and break this count.
    ASSERT_EQ(rest.size(), 2u) << raw;
    EXPECT_EQ(rest[0].status, 204u);
    EXPECT_FALSE(rest[0].has("Content-Length"));
    EXPECT_EQ(rest[1].status, 304u);
    EXPECT_FALSE(rest[1].has("Content-Length"));
    EXPECT_EQ(rest[1].values("ETag"), (std::vector<std::string>{"\"x\""}));
}

TEST(ProxyHttp, WebSocketHandshakeIsForwardedButNotBridged) {
    // 101 is a final answer here, unlike the 100 and 103 that the proxy skips: it has to reach the
    // client. The client writes WebSocket in mixed case, and the log line shows that the upgrade
    // is still recognised.
    ScriptedUpstream up(answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
    Routed r("ws.localhost:" + std::to_string(up.port()));
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    auto raw = pw::testing::raw_exchange(r.h.http_port(),
                                         "GET /ws HTTP/1.1\r\nHost: ws.localhost\r\nUpgrade: WebSocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                         5s);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 101")) << raw;
    EXPECT_TRUE(logs.contains("WebSocket upgrade for ws.localhost -> port " + std::to_string(up.port())));
    ASSERT_EQ(up.requests().size(), 1u);
    // Upgrade is named in Connection: it stays on this hop, and so does the client's Connection;
    // the one that goes is the proxy's own close.
    EXPECT_EQ(lower(up.requests()[0]).find("upgrade:"), std::string::npos);
    EXPECT_EQ(count_of(lower(up.requests()[0]), "connection:"), 1) << up.requests()[0];
    EXPECT_NE(up.requests()[0].find("\r\nConnection: close\r\n"), std::string::npos) << up.requests()[0];
}

TEST(ProxyHttp, KeepAliveAnswersInOrder) {
    ScriptedUpstream up([](int fd, ScriptedUpstream& self) {
        auto req = self.read_request(fd);
        // Cuts the path out of the request line: in "GET /one HTTP/1.1" the search from index 4
        // finds the space at 8, so 8 - 4 = 4 characters from index 4 give "/one". It works only
        // for GET, whose name and space fill the first four characters.
        auto path = req.substr(4, req.find(' ', 4) - 4);
        pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path);
    });
    Routed r("up.localhost:" + std::to_string(up.port()));
    auto raw = pw::testing::raw_exchange(r.h.http_port(),
                                         "GET /one HTTP/1.1\r\nHost: up.localhost\r\n\r\n"
                                         "GET /two HTTP/1.1\r\nHost: up.localhost\r\n\r\n"
                                         "GET /three HTTP/1.1\r\nHost: up.localhost\r\nConnection: close\r\n\r\n");
    auto res = pw::testing::parse_responses(raw);
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0].body, "/one");
    EXPECT_EQ(res[1].body, "/two");
    EXPECT_EQ(res[2].body, "/three");
    EXPECT_EQ(up.connections(), 3) << "one fresh upstream connection per request";
}

TEST(ProxyHttp, TargetConnectionEndsWithItsAnswerWhileTheClientStays) {
    // A target that keeps its connection open after answering: the proxy closes it once the
    // answer is out, with the client's connection still open and idle.
    std::atomic<int> ended{0};  // 1: the target saw its connection end, 2: it did not
    ScriptedUpstream up([&ended](int fd, ScriptedUpstream& self) {
        if (self.read_request(fd).empty()) return;
        pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // The receive limit keeps the script from waiting forever when the proxy leaves the
        // connection open. In that case eof stays false and 2 is recorded.
        pw::testing::set_recv_timeout(fd, 10);
        bool eof = false;
        pw::testing::recv_until_eof(fd, &eof);
        int none = 0;
        // Stores a result only while the value is still 0. The script runs again for the second
        // request, and its result must not replace that of the first connection, which is the one
        // under test.
        ended.compare_exchange_strong(none, eof ? 1 : 2);
    });
    Routed r("up.localhost:" + std::to_string(up.port()));
    const int fd = pw::testing::connect_loopback(r.h.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pw::testing::send_all(fd, "GET /one HTTP/1.1\r\nHost: up.localhost\r\n\r\n"));
    std::string first;
    char buf[512];
    // read_until_close can't be used here, since the client's connection is meant to stay open.
    // The loop stops as soon as the end of the answer is in the buffer.
    while (first.find("\r\n\r\nok") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        first.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(first.find("\r\n\r\nok"), std::string::npos) << first;
    // The client sends nothing and keeps its connection open during this wait, so an end seen by
    // the target can't be the result of the client leaving.
    pw::testing::eventually([&] { return ended.load() != 0; }, 15s);
    EXPECT_EQ(ended.load(), 1) << "the target's connection stayed open after its answer";
    // The client's connection goes on.
    ASSERT_TRUE(pw::testing::send_all(fd, "GET /two HTTP/1.1\r\nHost: up.localhost\r\nConnection: close\r\n\r\n"));
    auto res = pw::testing::parse_responses(pw::testing::read_until_close(fd, 10s));
    ::close(fd);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].body, "ok");
    EXPECT_EQ(up.connections(), 2);
}

TEST(ProxyHttp, KeptAliveConnectionsGiveEachAnswerItsOwnBody) {
    // Bodies shrink and grow from one answer to the next on one client connection.
    ScriptedUpstream up([](int fd, ScriptedUpstream& self) {
        auto req = self.read_request(fd);
        auto path = req.substr(4, req.find(' ', 4) - 4);
        if (path == "/chunked") {
            pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
            return;
        }
        // The sizes run 300000, 2, 3 (the chunked one), 200000 and 2, and the two large bodies use
        // different letters. Bytes left over from an earlier answer would therefore show up as a
        // wrong length or a wrong letter.
        const std::string body = path == "/big" ? std::string(300000, 'a') : path == "/big2" ? std::string(200000, 'b') : "xy";
        pw::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    Routed r("up.localhost:" + std::to_string(up.port()));
    auto raw = pw::testing::raw_exchange(r.h.http_port(),
                                         "GET /big HTTP/1.1\r\nHost: up.localhost\r\n\r\n"
                                         "GET /small HTTP/1.1\r\nHost: up.localhost\r\n\r\n"
                                         "GET /chunked HTTP/1.1\r\nHost: up.localhost\r\n\r\n"
                                         "GET /big2 HTTP/1.1\r\nHost: up.localhost\r\n\r\n"
                                         "GET /small HTTP/1.1\r\nHost: up.localhost\r\nConnection: close\r\n\r\n");
    auto res = pw::testing::parse_responses(raw);
    ASSERT_EQ(res.size(), 5u);
    EXPECT_EQ(res[0].body, std::string(300000, 'a'));
    EXPECT_EQ(res[1].body, "xy");
    EXPECT_EQ(res[2].body, "abc");
    EXPECT_EQ(res[3].body, std::string(200000, 'b'));
    EXPECT_EQ(res[4].body, "xy");
}

TEST(ProxyHttp, BodyCaps) {
    ScriptedUpstream big(answer("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x')));
    // The chunk size is hexadecimal: 1388 is 4096 + 768 + 128 + 8 = 5000 bytes, five times the
    // limit set below. Without a Content-Length, the excess shows only in the chunks themselves.
    ScriptedUpstream big_chunked(
        answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(5000, 'y') + "\r\n0\r\n\r\n"));
    Routed r("big.localhost:" + std::to_string(big.port()) + "\nbc.localhost:" + std::to_string(big_chunked.port()),
             [](pw::ProxyConfig& c) {
                 c.max_request_body = 1000;
                 c.max_response_body = 1000;
             });
    auto up_large = one(r.h.http_port(), "POST / HTTP/1.1\r\nHost: big.localhost\r\nContent-Length: 2000\r\n\r\n" +
                                             std::string(2000, 'a'));
    EXPECT_EQ(up_large.status, 413u);
    // 7d0 is hexadecimal for 2000, twice the request limit, so a chunked upload gets the same 413
    // as one that announces its length.
    auto chunked_large = one(r.h.http_port(), "POST / HTTP/1.1\r\nHost: big.localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              "7d0\r\n" + std::string(2000, 'a') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked_large.status, 413u);
    auto down_large = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: big.localhost\r\nConnection: close\r\n\r\n");
    // A response over the limit counts as the target's failure, hence 502 and not 413. The client
    // gets the error text in place of the body, not a cut-off copy.
    EXPECT_EQ(down_large.status, 502u);
    EXPECT_EQ(down_large.body, "Response body too large");
    auto down_chunked = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: bc.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(down_chunked.status, 502u);
}

TEST(ProxyHttp, MalformedRequestsGet400AndClose) {
    // No routes are set, so a request that passed these checks would end in a 404. The 400 and 431
    // answers show that the head is judged before the route lookup.
    ProxyHarness h([](pw::ProxyConfig& c) { c.max_header_bytes = 2048; });
    auto bad = one(h.http_port(), "GARBAGE\r\n\r\n");
    EXPECT_EQ(bad.status, 400u);
    auto huge = one(h.http_port(), "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n");
    EXPECT_EQ(huge.status, 431u);
    auto conflicting = one(h.http_port(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(conflicting.status, 400u);
}

TEST(ProxyHttp, IdleConnectionsAreClosed) {
    ProxyHarness h([](pw::ProxyConfig& c) {
        c.header_timeout = 300ms;
        c.idle_timeout = 300ms;
    });
    int fd = pw::testing::connect_loopback(h.http_port());
    auto t0 = std::chrono::steady_clock::now();
    auto raw = pw::testing::read_until_close(fd, 5s);
    ::close(fd);
    // Nothing was sent, so the connection is closed without an answer, not even a 408.
    EXPECT_EQ(raw, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(ProxyWatcher, FollowsTheRoutesFile) {
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    ProxyHarness h;
    ASSERT_TRUE(pw::RoutesService::add_route("a", 1111, h.cfg.routes_path));
    ASSERT_TRUE(h.wait_route("a.localhost", 1111));
    // Two writes of the same size back to back are both seen.
    ASSERT_TRUE(pw::RoutesService::add_route("a", 2222, h.cfg.routes_path));
    // 2222 and 3333 have the same number of digits, so the file keeps its size. A watcher that
    // compared only sizes would stay on the earlier port.
    ASSERT_TRUE(pw::RoutesService::add_route("a", 3333, h.cfg.routes_path));
    ASSERT_TRUE(h.wait_route("a.localhost", 3333));
    // Deleting the file keeps the table; writing it again is picked up.
    std::filesystem::remove(h.cfg.routes_path);
    // With a limit of 0ms wait_route is a single look at the table, which makes it usable as the
    // condition that must hold for the whole 200 ms.
    pw::testing::stays([&] { return h.wait_route("a.localhost", 3333, 0ms); }, 200ms);
    EXPECT_TRUE(h.wait_route("a.localhost", 3333, 0ms));
    ASSERT_TRUE(pw::RoutesService::add_route("b", 4444, h.cfg.routes_path));
    ASSERT_TRUE(h.wait_route("b.localhost", 4444));
    // The file was gone when b was added, so the new one contains b alone. The reload has to
    // replace the table rather than merge into it, which removes a.
    EXPECT_TRUE(h.wait_route("a.localhost", std::nullopt, 0ms));
    // Same content rewritten: one more reload.
    const int before = logs.count("Loaded 1 routes from file");
    ASSERT_TRUE(pw::RoutesService::add_route("b", 4444, h.cfg.routes_path));
    pw::testing::eventually([&] { return logs.count("Loaded 1 routes from file") != before; }, 5s);
    EXPECT_EQ(logs.count("Loaded 1 routes from file"), before + 1);
}

// Requests on every connection loop follow a reload: each loop has looked the name up in the
// old table before the file changes. Connections open at once go to the loops serving the
// fewest, so the three kept-alive ones sit on three loops (more than accept there).
TEST(ProxyWatcher, RequestsFollowAReload) {
    ScriptedUpstream first(answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"));
    ScriptedUpstream second(answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"));
    Routed r("a.localhost:" + std::to_string(first.port()), [](pw::ProxyConfig& c) { c.connection_threads = 3; });
    const std::string get = "GET / HTTP/1.1\r\nHost: a.localhost\r\n\r\n";
    std::vector<int> conns;
    // All three are opened before the first request is sent, so that they are spread over the
    // loops. Opening and using them one at a time could put them differently.
    for (int i = 0; i < 3; ++i) conns.push_back(pw::testing::connect_loopback(r.h.http_port()));
    for (int fd : conns) EXPECT_EQ(kept_alive_body(fd, get), "first");
    ASSERT_TRUE(pw::RoutesService::add_route("a", second.port(), r.h.cfg.routes_path));
    ASSERT_TRUE(r.h.wait_route("a.localhost", second.port()));
    for (int fd : conns) EXPECT_EQ(kept_alive_body(fd, get), "second");
    // A new connection has to see the new route as well as the kept-alive ones.
    EXPECT_EQ(one(r.h.http_port(), get).body, "second");
    for (int fd : conns) ::close(fd);
}

TEST(ProxyWatcher, RoutesAreLoadedBeforeTheListenersStart) {
    ScriptedUpstream up(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    // With an hour between checks, no later look at the file can supply the route in time: it must
    // come from the load done during startup.
    Routed r("first.localhost:" + std::to_string(up.port()), [](pw::ProxyConfig& c) { c.watch_interval = 1h; });
    auto res = one(r.h.http_port(), "GET / HTTP/1.1\r\nHost: first.localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.status, 200u);
}

TEST(ProxyService, PortTakenStillStartsTheRest) {
    boost::asio::io_context io;
    // This acceptor keeps the port bound and listening for the whole test, so the proxy's own
    // attempt to listen there fails.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto busy = taken.local_endpoint().port();
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    ::testing::internal::CaptureStdout();
    ProxyHarness h([&](pw::ProxyConfig& c) { c.http_port = busy; }, false);
    h.proxy = pw::ProxyService::create(h.ioc.get_executor(), h.cfg);
    boost::asio::co_spawn(h.ioc, pw::ProxyService::start(h.proxy), boost::asio::detached);
    // The thread is joined before the output, the logs and the proxy are examined, so nothing
    // changes while they are read. Because one second is a fixed run time, the listeners have to
    // be up within it.
    std::thread t([&] { h.ioc.run_for(1s); });
    t.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The line prints the configured ports: the busy one although it could not be opened, and 0
    // for HTTPS although the system assigned a real port. The last check reads that real port,
    // which proves that the other listener started.
    EXPECT_NE(out.find("Proxy service started on ports " + std::to_string(busy) + " (HTTP) and 0 (HTTPS)"),
              std::string::npos)
        << out;
    EXPECT_TRUE(logs.contains("HTTP proxy error: "));
    EXPECT_NE(h.https_port(), 0);
}

TEST(ProxyService, AcceptErrorsAreSurvived) {
    ScriptedUpstream up(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    Routed r("up.localhost:" + std::to_string(up.port()));
    // Exhaust the descriptors, then connect: accept fails with EMFILE until some are freed.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> hogs;
    // Copies descriptor 0 until the process limit is reached. The client socket had to be created
    // before this loop, as none could be opened after it.
    for (;;) {
        int fd = ::dup(0);
        if (fd < 0) break;
        hogs.push_back(fd);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(r.h.http_port());
    // Needs no new descriptor, and it succeeds although the proxy can't accept: the system
    // completes the connection and keeps it in the listener's queue.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The result is only stored here and checked after some descriptors are free again, so a
    // failed check can't leave the test early with the process still out of descriptors.
    const bool saw = logs.wait_for("HTTP proxy error: ", 3s);
    // Frees up to 64, not just one, because serving the request takes more than the accepted
    // socket: the proxy must also connect to the target, and the target must accept that
    // connection.
    for (int i = 0; i < 64 && !hogs.empty(); ++i) {
        ::close(hogs.back());
        hogs.pop_back();
    }
    EXPECT_TRUE(saw);
    pw::testing::send_all(client, "GET / HTTP/1.1\r\nHost: up.localhost\r\nConnection: close\r\n\r\n");
    auto raw = pw::testing::read_until_close(client, 5s);
    for (int fd : hogs) ::close(fd);
    ::close(client);
    auto res = pw::testing::parse_responses(raw);
    ASSERT_FALSE(res.empty()) << raw;
    // The 200 arrives on the very connection that was waiting while accept failed, so the accept
    // loop must have gone on after the error.
    EXPECT_EQ(res[0].status, 200u);
}

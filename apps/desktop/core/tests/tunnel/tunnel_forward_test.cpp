// Test kind: integration
#include "tunnel/tunnel_forward.hpp"

#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "testing/tunnel_fixtures.hpp"

using namespace pw;
using namespace pw::testing;

namespace {

// Tests here drive forward_request or forward_with_accounting against an HTTP server on this
// machine and check both ends: what came back, and what target recorded. The calls run on pool and
// hold the test until the result is there, so target.requests() can be read right after a call.
// http is shared by the calls of one test, so a changed timeout or max_body holds for the calls
// that follow. pool has to be declared before http, which takes its executor while being built.
class TunnelForward : public ::testing::Test {
protected:
    IoPool pool;
    LocalTarget target;
    LocalHttpClient http{pool.executor(), std::chrono::milliseconds(30000), 64u << 20, 10};

    // Port 0 stands for the target's own port, so a test names a port only to reach something
    // else, such as one where nothing listens.
    LocalResponse forward(const std::string& method, const std::string& path, HeaderMap headers = {},
                          std::optional<std::string> body = std::nullopt, std::uint16_t port = 0,
                          std::string host = "127.0.0.1") {
        return pool.run(forward_request(http, host, port ? port : target.port(), method, path, std::move(headers),
                                        std::move(body)));
    }
    static std::string body_of(const LocalResponse& r) {
        return r.body ? base64_decode_to_string(*r.body).value() : std::string("<none>");
    }
};

}  // namespace

// Header names are matched whatever their case: "connection" and "CONTENT-LENGTH" are both
// dropped. A Content-Length of 99 passed on without a body would leave the server waiting for
// bytes that never come. Host is replaced by the address and port really contacted.
TEST_F(TunnelForward, MethodPathAndHeadersReachTheLocalServer) {
    auto r = forward("get", "/echo/api?x=1",
                     {{"Host", "public.example"}, {"Accept", "text/html"}, {"connection", "keep-alive"},
                      {"CONTENT-LENGTH", "99"}, {"Accept-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"},
                      {"X-Custom", "Value 1"}});
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(target.requests().size(), 1u);
    const auto req = target.requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/echo/api?x=1");
    EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_EQ(req.header("accept"), "text/html");
    EXPECT_EQ(req.header("x-custom"), "Value 1");
    EXPECT_FALSE(req.header("connection").has_value());
    EXPECT_FALSE(req.header("accept-encoding").has_value());
    EXPECT_FALSE(req.header("transfer-encoding").has_value());
    EXPECT_FALSE(req.header("content-length").has_value());
    // The name is passed as given.
    bool found = false;
    // header() above finds "X-Custom" under "x-custom", so it can't show the spelling. The raw
    // list is compared exactly instead.
    for (const auto& [k, v] : req.headers) found |= k == "X-Custom";
    EXPECT_TRUE(found);
}

TEST_F(TunnelForward, MethodChoice) {
    // Three outcomes: get, post, put, patch and delete are upper-cased; other valid names keep
    // their spelling, so "Options" stays as it is; a name that is empty or holds a space or line
    // break turns into GET.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"get", "GET"}, {"Post", "POST"}, {"delete", "DELETE"}, {"patch", "PATCH"}, {"put", "PUT"},
        {"Options", "Options"}, {"PROPFIND", "PROPFIND"}, {"GE T", "GET"}, {"", "GET"}, {"G\r\nX", "GET"},
    };
    for (const auto& [sent, got] : cases) forward(sent, "/echo");
    auto reqs = target.requests();
    // Each call ends before the next begins, so the recorded order is the order of the cases. The
    // size must match before the loop indexes both lists.
    ASSERT_EQ(reqs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reqs[i].method, cases[i].second) << cases[i].first;
}

TEST_F(TunnelForward, BodiesAreBase64BothWays) {
    // "aGVsbG8=" is "hello": the target has to see the five decoded bytes, while the caller gets
    // the echo encoded again.
    auto r = forward("POST", "/echo", {{"Content-Type", "text/plain"}}, "aGVsbG8=");
    EXPECT_EQ(target.requests().back().body, "hello");
    EXPECT_EQ(r.body, "aGVsbG8=");
    EXPECT_EQ(r.headers.at("x-method"), "POST");
    EXPECT_EQ(r.headers.at("content-type"), "text/plain");

    // Not canonical Base64: no body is sent.
    for (std::string bad : {"aGVsbG8", "aGVsbG9=", "a GVsbG8="}) {
        // The first value lacks its padding, the second has a stray bit set in its last character
        // (9 where "hello" gives 8), the third holds a space. The request still goes out, with an
        // empty body, and the empty echo comes back as no body at all.
        auto r2 = forward("POST", "/echo", {}, bad);
        EXPECT_EQ(target.requests().back().body, "") << bad;
        EXPECT_FALSE(r2.body.has_value()) << bad;
    }
}

TEST_F(TunnelForward, AnswersAreCleanedUp) {
    auto empty = forward("GET", "/empty");
    EXPECT_EQ(empty.status, 204);
    EXPECT_FALSE(empty.body.has_value());

    auto cookies = forward("GET", "/cookies");
    EXPECT_EQ(cookies.headers.at("set-cookie"), "b=2");

    // The body is handed on already unpacked. Keeping either header would make the receiver try to
    // decode plain text a second time.
    auto gz = forward("GET", "/gzip");
    EXPECT_EQ(body_of(gz), "abcdef");
    EXPECT_FALSE(gz.headers.contains("transfer-encoding"));
    EXPECT_FALSE(gz.headers.contains("content-encoding"));

    auto bad = forward("GET", "/badheader");
    EXPECT_FALSE(bad.headers.contains("x-file"));
    EXPECT_EQ(bad.headers.at("x-ok"), "fine");

    // Answer header names are looked up in lower case, but the value keeps its capital.
    auto mixed = forward("GET", "/mixed");
    EXPECT_EQ(mixed.headers.at("x-custom"), "A");

    // The status has to be that of the final answer, not of an interim 100.
    auto cont = forward("POST", "/continue", {{"Expect", "100-continue"}}, "aGk=");
    EXPECT_EQ(cont.status, 200);
    EXPECT_EQ(body_of(cont), "ok");

    // An answer to HEAD carries no body, whatever its headers announce, so the client must not
    // wait for one.
    auto head = forward("HEAD", "/echo");
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.body.has_value());
}

TEST_F(TunnelForward, RedirectsAreFollowedOnlyOnTheTarget) {
    auto r = forward("GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "login page");

    auto abs = forward("GET", "/absolute");
    EXPECT_EQ(abs.status, 200);
    EXPECT_EQ(body_of(abs), "login page");

    // Off the target: passed back as it came.
    auto off = forward("GET", "/offsite");
    // A followed redirect could not end in 302 here, as names under .invalid do not resolve.
    EXPECT_EQ(off.status, 302);
    EXPECT_EQ(off.headers.at("location"), "http://example.invalid/x");

    // After this redirect the POST becomes a GET and its body is dropped; back() is the request of
    // the last hop.
    auto see = forward("POST", "/see-other", {{"Content-Type", "text/plain"}}, "aGk=");
    EXPECT_EQ(see.status, 200);
    EXPECT_EQ(target.requests().back().method, "GET");
    EXPECT_EQ(target.requests().back().body, "");

    // Here method and body survive the redirect: "aGk=" arrives as "hi" on the second hop too.
    auto tmp = forward("POST", "/temporary", {}, "aGk=");
    EXPECT_EQ(tmp.status, 200);
    EXPECT_EQ(target.requests().back().method, "POST");
    EXPECT_EQ(target.requests().back().body, "hi");

    auto loop = forward("GET", "/loop");
    EXPECT_EQ(loop.status, 502);
    // The terms follow the calls above in order and add up to 20. The offsite call adds 1, which
    // shows that its redirect caused no further request to the target.
    EXPECT_EQ(target.requests().size(), 2u + 2u + 1u + 2u + 2u + 11u);  // the loop: the first try and 10 redirects
}

TEST_F(TunnelForward, RefusedPortGivesThe502Page) {
    const auto port = closed_port();
    auto r = forward("GET", "/x", {}, std::nullopt, port);
    EXPECT_EQ(r.status, 502);
    // The whole map is compared, so an additional header on the page would fail the test.
    EXPECT_EQ(r.headers, (HeaderMap{{"Content-Type", "text/html; charset=utf-8"}}));
    const std::string page = body_of(r);
    EXPECT_NE(page.find("<title>Local Server Unavailable - PondWisp</title>"), std::string::npos);
    EXPECT_NE(page.find("127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(page.find("<code>" + std::to_string(port) + "</code>"), std::string::npos);
    EXPECT_NE(page.find("Connection refused"), std::string::npos);
    EXPECT_NE(page.find("Start Your Application"), std::string::npos);
}

// The page shows the requested path, so unescaped markup in it would run in the visitor's browser.
// The first check covers the whole page, which therefore can't have a plain <script> tag of its
// own.
TEST_F(TunnelForward, ScriptInThePathIsEscapedInThePage) {
    const auto port = closed_port();
    auto r = forward("GET", "/<script>alert('x')</script>", {}, std::nullopt, port);
    const std::string page = body_of(r);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;"), std::string::npos);
}

TEST_F(TunnelForward, InvalidRequestsNeverLeaveTheMachine) {
    const std::vector<std::tuple<std::string, std::string, HeaderMap>> cases = {
        {"GET", "api", {}},
        {"GET", "@evil.example/x", {}},
        {"GET", "", {}},
        {"GET", "/a\r\nX-Injected: 1", {}},
        {"GET", std::string("/a\0b", 4), {}},
        {"GET", "/ok", {{"Bad Name", "v"}}},
        {"GET", "/ok", {{"X-A", "v\r\nX-Injected: 1"}}},
        {"GET", "/ok", {{"X-A", "v\nw"}}},
        {"GET", "/ok", {{"X-A", std::string("v\0w", 3)}}},
        {"GET", "/ok", {{"", "v"}}},
    };
    for (const auto& [m, p, h] : cases) {
        auto r = forward(m, p, h);
        EXPECT_EQ(r.status, 502) << p;
        EXPECT_NE(body_of(r).find("invalid request"), std::string::npos) << p;
    }
    // Checked once after the loop: a single case that reached the target would show here.
    EXPECT_EQ(target.requests().size(), 0u);
}

TEST_F(TunnelForward, SlowBodyKeepsTheHeadAndSilenceGives502) {
    // Lowered from 30 seconds so that both stalls end quickly. Once the head is in, a timeout
    // costs only the body; without a head there is nothing to pass on, so the 502 page is made.
    http.timeout = std::chrono::milliseconds(300);
    auto r = forward("GET", "/stall-body");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("x-head"), "yes");
    EXPECT_FALSE(r.body.has_value());

    auto s = forward("GET", "/silent");
    EXPECT_EQ(s.status, 502);
    EXPECT_NE(body_of(s).find("timed out"), std::string::npos) << body_of(s);
}

TEST_F(TunnelForward, BodyOverTheCapCountsAsAFailedRead) {
    // /big answers with 4096 bytes. Over a cap of 1024 the body is dropped whole, not cut short,
    // while the status stays 200; under 8192 it arrives complete.
    http.max_body = 1024;
    auto r = forward("GET", "/big");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.has_value());
    http.max_body = 8192;
    EXPECT_EQ(body_of(forward("GET", "/big")).size(), 4096u);
}

TEST_F(TunnelForward, AccountingFillsTheTrafficEntry) {
    auto fr = pool.run(forward_with_accounting(http, "tun-1", "127.0.0.1", target.port(), "post", "/echo?q",
                                               {{"X-A", "1"}}, "aGVsbG8="));
    const auto& e = fr.entry;
    EXPECT_EQ(e.id.size(), 36u);
    EXPECT_EQ(e.tunnel_id, "tun-1");
    EXPECT_NE(e.timestamp.find("+00:00"), std::string::npos);
    // The entry keeps method, path and headers as the caller gave them, so "post" is not
    // upper-cased here.
    EXPECT_EQ(e.method, "post");
    EXPECT_EQ(e.path, "/echo?q");
    EXPECT_EQ(e.status, 200);
    EXPECT_TRUE(e.duration_ms.has_value());
    EXPECT_EQ(e.request_headers, (HeaderMap{{"X-A", "1"}}));
    EXPECT_EQ(e.request_body, "aGVsbG8=");
    // Sizes count decoded bytes: 5 for "hello", not the 8 characters of its Base64 form.
    EXPECT_EQ(e.request_size, 5u);
    EXPECT_EQ(e.response_body, "aGVsbG8=");
    EXPECT_EQ(e.response_size, 5u);
    EXPECT_EQ(e.response_headers, fr.response.headers);

    // The unpadded body is kept in the entry as it came but counts 0 bytes, as none were sent. The
    // 204 answer leaves response body and size unset, which differs from a size of 0.
    auto bad = pool.run(forward_with_accounting(http, "t", "127.0.0.1", target.port(), "POST", "/empty", {}, "aGVsbG8"));
    EXPECT_EQ(bad.entry.request_size, 0u);
    EXPECT_EQ(bad.entry.request_body, "aGVsbG8");
    EXPECT_FALSE(bad.entry.response_body.has_value());
    EXPECT_FALSE(bad.entry.response_size.has_value());

    // A refused connection is recorded too, with the generated page as its response.
    auto refused = pool.run(forward_with_accounting(http, "t", "127.0.0.1", closed_port(), "GET", "/", {}, std::nullopt));
    EXPECT_EQ(refused.entry.status, 502);
    EXPECT_EQ(refused.entry.response_headers.at("Content-Type"), "text/html; charset=utf-8");
    EXPECT_GT(*refused.entry.response_size, 1000u);
}

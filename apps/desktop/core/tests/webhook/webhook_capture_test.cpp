// Test kind: integration
// Webhook capture over real loopback sockets (curl, HTTP/1.1 and HTTP/2) with a real
// database file: routing, stored rows, events, notifications and the automatic answer.
#include "webhook/webhook_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "support/app_flags.hpp"
#include "db/database.hpp"
#include "db/repositories.hpp"
#include "support/time.hpp"
#include "testing/db_fixtures.hpp"
#include "testing/webhook_client.hpp"
#include "support/log_targets.hpp"

namespace asio = boost::asio;
using namespace pw;
using pw::testing::curl;
using pw::testing::CurlResult;
using pw::testing::IoPool;
using pw::testing::raw_exchange;

namespace {

// Events may arrive on pool threads while the test thread reads, so the mutex guards each access
// and events() returns a copy. The payload is kept as ordered_json because one test checks the
// order of its keys.
class RecordingEvents : public EventSink {
public:
    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, ordered_json>> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, ordered_json>> events_;
};

// Works like RecordingEvents: locked access and a copy for the reader. The views passed in are
// copied to strings, since they need not outlive the call.
class RecordingNotifier : public Notifier {
public:
    void notify(std::string_view title, std::string_view body) override {
        std::lock_guard lk(mu_);
        shown_.emplace_back(std::string(title), std::string(body));
    }
    std::vector<std::pair<std::string, std::string>> shown() {
        std::lock_guard lk(mu_);
        return shown_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        shown_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> shown_;
};

// With prior knowledge curl speaks HTTP/2 from the first byte without an upgrade, so both
// protocols are tried on the same cleartext port.
const char* const kProtocols[] = {"--http1.1", "--http2-prior-knowledge"};

// Members are destroyed in reverse order, so service_ goes before the pool whose threads it runs
// on. Events and notifications land in the two recorders, which the tests read back after each
// request.
class WebhookCaptureTest : public ::testing::Test {
protected:
    // The fresh database comes first, because the receiver stores and looks up rows as soon as it
    // takes requests. base_ can only be built after the start, when the port chosen by the system
    // is known.
    void SetUp() override {
        pw::testing::fresh_webhook_database();
        events_ = std::make_shared<RecordingEvents>();
        notifier_ = std::make_shared<RecordingNotifier>();
        auto r = service_.start_handler(pool_.executor(), WebhookShell{events_, notifier_});
        ASSERT_TRUE(r) << r.error().message;
        base_ = "http://127.0.0.1:" + std::to_string(service_.port());
    }
    void TearDown() override { service_.stop_handler(); }

    // Runs a coroutine on the pool and blocks the calling thread until it is done. Call it from
    // the test thread only: on a pool thread it would hold up a thread the coroutine may need.
    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(pool_.executor(), std::move(a), asio::use_future).get();
    }

    // Returns the id of the new webhook, or an empty string after recording a failure.
    std::string create(std::optional<std::string> name = std::nullopt, std::optional<AutoResponse> ar = std::nullopt) {
        auto info = run(service_.create_webhook(std::move(name), std::move(ar)));
        EXPECT_TRUE(info) << info.error().message;
        return info ? info->id : "";
    }

    // Rows come newest first, and the tests rely on it: stored(id)[0] is the capture of the
    // request just answered.
    std::vector<WebhookRequestRecord> stored(const std::string& id) {
        auto rows = db::WebhookRequestRepository::get_by_webhook(id, 1000);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<WebhookRequestRecord>{};
    }

    // Bodies with zero bytes or of several megabytes do not fit in a command-line argument, so
    // curl reads them from a file. Each call uses a new name, and the temporary stream is closed
    // at the end of its statement, so the file is complete when the path is returned.
    std::string file_with(const std::string& bytes) {
        std::string p = (dir_.path() / ("body" + std::to_string(files_++))).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // The name does not fix the method: without a data option or -X in extra, curl sends a GET,
    // and several tests expect GET in log lines and notifications.
    CurlResult post(const std::string& proto, const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{proto};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(base_ + path);
        return curl(args);
    }

    // LogCapture goes first: sinks are added before any thread logs.
    pw::testing::LogCapture logs_{pw::log_targets::kWebhookService, spdlog::level::info};
    pw::testing::TempDir dir_;
    IoPool pool_{3};
    WebhookService service_{WebhookServiceConfig{.port = 0}};
    std::shared_ptr<RecordingEvents> events_;
    std::shared_ptr<RecordingNotifier> notifier_;
    std::string base_;
    int files_ = 0;
};

// The path is stored percent-decoded and the query as sent: %2F becomes a slash and %20 a space, a
// plus stays a plus, while q=%FF is kept untouched.
TEST_F(WebhookCaptureTest, CapturesEachRouteForm) {
    std::string id = create("Shop");
    struct Case {
        std::string suffix;  // after "/" + id
        std::string method;
        std::string path;
        // Unset means the target has no question mark; an empty string means it has one with
        // nothing after it, as in "/a?". The event shows the first as null and the second as "".
        std::optional<std::string> query;
    } cases[] = {
        {"", "POST", "", std::nullopt},
        {"/events/new?x=1&y=2", "POST", "/events/new", "x=1&y=2"},
        {"/a?", "GET", "/a", ""},
        {"?", "PUT", "", ""},
        {"/a%20b/c%2Fd+e", "DELETE", "/a b/c/d+e", std::nullopt},
        {"/", "PATCH", "/", std::nullopt},
        {"/x?q=%FF&r", "POST", "/x", "q=%FF&r"},
    };
    for (const char* proto : kProtocols) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(proto) + " " + c.method + " " + c.suffix);
            // Emptied for each request, so the two events counted below belong to this one.
            events_->clear();
            auto r = post(proto, "/" + id + c.suffix, {"-X", c.method});
            ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.body, R"({"received":true})");
            EXPECT_EQ(r.header("content-type"), "application/json");
            auto rows = stored(id);
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows[0].method, c.method);
            EXPECT_EQ(rows[0].path, c.path);
            EXPECT_EQ(rows[0].query_string, c.query);
            auto ev = events_->events();
            ASSERT_EQ(ev.size(), 2u);
            EXPECT_EQ(ev[0].second["path"], c.path);
            EXPECT_EQ(ev[0].second["queryString"], c.query ? ordered_json(*c.query) : ordered_json(nullptr));
        }
    }
    // Seven cases over two protocols give 14 rows, so no request was lost or stored twice.
    EXPECT_EQ(stored(id).size(), 2 * std::size(cases));
}

TEST_F(WebhookCaptureTest, StoredRowAndBothEventsCarryTheSamePayload) {
    std::string id = create("Shop");
    for (const char* proto : kProtocols) {
        SCOPED_TRACE(proto);
        events_->clear();
        // Covers the header rules in one request: a repeated name, two forwarding headers, a value
        // with non-ASCII bytes, and a tab inside a value.
        auto r = post(proto, "/" + id + "/hook?a=1",
                      {"-H", "X-Tag: first", "-H", "X-Tag: second", "-H", "X-Forwarded-For: 203.0.113.5, 10.0.0.1",
                       "-H", "X-Real-IP: 10.0.0.1", "-H", "X-Bad: caf\xc3\xa9", "-H", "X-Tab: a\tb",
                       "-H", "Content-Type: application/json", "-H", "Cookie: a=1; b=2",
                       "--data-binary", R"({"k":1})"});
        ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
        auto rows = stored(id);
        ASSERT_FALSE(rows.empty());
        const auto& row = rows[0];
        auto ev = events_->events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].first, "webhook-request");
        EXPECT_EQ(ev[1].first, "webhook:" + id);
        // Comparing the serialized text also catches a difference in key order.
        EXPECT_EQ(dump_json(ev[0].second), dump_json(ev[1].second));
        const ordered_json& p = ev[0].second;
        std::vector<std::string> keys;
        for (auto& [k, v] : p.items()) keys.push_back(k);
        // The order of the keys is part of what is checked, not just their presence.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "webhookId", "timestamp", "method", "path", "queryString",
                                                  "headers", "bodyPreview", "bodySize", "sourceIp", "responseStatus"}));
        EXPECT_EQ(p["id"], row.id);
        EXPECT_EQ(row.id.size(), 36u);
        EXPECT_EQ(p["webhookId"], id);
        EXPECT_EQ(p["timestamp"], row.timestamp);
        EXPECT_TRUE(row.timestamp.ends_with("+00:00"));
        EXPECT_EQ(p["method"], "POST");
        EXPECT_EQ(p["path"], "/hook");
        EXPECT_EQ(p["queryString"], "a=1");
        EXPECT_EQ(p["bodyPreview"], R"({"k":1})");
        EXPECT_EQ(p["bodySize"], 7);
        // X-Forwarded-For is kept whole, including its list of addresses, and is preferred to
        // X-Real-IP.
        EXPECT_EQ(p["sourceIp"], "203.0.113.5, 10.0.0.1");
        EXPECT_EQ(p["responseStatus"], 200);
        const ordered_json& h = p["headers"];
        // Names are stored in lower case and the last of two equal names wins. A value with bytes
        // outside ASCII is left out altogether, while a tab is kept.
        EXPECT_EQ(h["x-tag"], "second");
        EXPECT_EQ(h["x-tab"], "a\tb");
        EXPECT_FALSE(h.contains("x-bad"));
        EXPECT_EQ(h["content-type"], "application/json");
        EXPECT_EQ(h["host"], "127.0.0.1:" + std::to_string(service_.port()));  // HTTP/2: from :authority
        EXPECT_EQ(h["cookie"], "a=1; b=2");
        EXPECT_FALSE(h.contains("X-Tag"));
        // the row holds the same values
        EXPECT_EQ(parse_json(row.headers).value(), h);
        EXPECT_EQ(row.webhook_id, id);
        EXPECT_EQ(row.body, (std::vector<std::uint8_t>{'{', '"', 'k', '"', ':', '1', '}'}));
        EXPECT_EQ(row.source_ip, "203.0.113.5, 10.0.0.1");
        EXPECT_EQ(row.response_status, 200);
        EXPECT_EQ(row.query_string, "a=1");
    }
}

// Each request comes from loopback, yet without a forwarding header the source is unset: the
// address of the connection is not used in its place. An X-Forwarded-For with non-ASCII bytes
// counts as absent, so X-Real-IP is used if there is one.
TEST_F(WebhookCaptureTest, SourceAddressComesOnlyFromForwardingHeaders) {
    std::string id = create();
    struct Case {
        std::vector<std::string> headers;
        std::optional<std::string> source;
    } cases[] = {
        {{}, std::nullopt},
        {{"X-Real-IP: 10.0.0.1"}, "10.0.0.1"},
        {{"X-Forwarded-For: 203.0.113.5", "X-Real-IP: 10.0.0.1"}, "203.0.113.5"},
        {{"X-Forwarded-For: 203.0.113.\xc3\xa9", "X-Real-IP: 10.0.0.1"}, "10.0.0.1"},
        {{"X-Forwarded-For: 203.0.113.\xc3\xa9"}, std::nullopt},
    };
    for (auto& c : cases) {
        std::vector<std::string> args;
        for (auto& h : c.headers) args.insert(args.end(), {"-H", h});
        auto r = post("--http1.1", "/" + id, args);
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(stored(id)[0].source_ip, c.source) << (c.headers.empty() ? "" : c.headers[0]);
    }
}

TEST_F(WebhookCaptureTest, BodySizeAndPreview) {
    std::string id = create();
    // The body has 199 + 2 = 201 bytes. Cutting it at 200 leaves the first half of the accented
    // character, which is not valid UTF-8, so the preview is null instead of a damaged text.
    std::string accented = std::string(199, 'a') + "\xc3\xa9";  // byte 200 splits the character
    // A preview is at most the first 200 bytes, while bodySize counts the whole body: 300 bytes
    // give a preview of 200. Bytes that are not UTF-8 give null, and an empty body gives an empty
    // string.
    struct Case {
        std::string body;
        ordered_json preview;
    } cases[] = {
        {std::string(300, 'x'), std::string(200, 'x')},
        {accented, nullptr},
        {std::string("\xff\xfe\x00\x01", 4), nullptr},
        {"", ""},
    };
    for (auto& c : cases) {
        events_->clear();
        auto r = post("--http1.1", "/" + id, {"--data-binary", "@" + file_with(c.body)});
        ASSERT_EQ(r.status, 200u);
        auto ev = events_->events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].second["bodySize"], c.body.size());
        EXPECT_EQ(ev[0].second["bodyPreview"], c.preview);
        auto row = stored(id)[0];
        // An empty body differs between the two views: the live event has an empty preview, but
        // the row has no body at all, so a view built from the row shows null.
        if (c.body.empty())
            EXPECT_FALSE(row.body.has_value());  // stored without a body
        else
            EXPECT_EQ(row.body->size(), c.body.size());
    }
    // the stored view of the empty body shows null
    EXPECT_EQ(webhook_request_info_json(stored(id)[0])["bodyPreview"], nullptr);
}

TEST_F(WebhookCaptureTest, KeepsTheNewestHundred) {
    std::string id = create();
    // These rows go straight to the repository, so the webhook is exactly at the limit without 100
    // requests.
    for (int i = 0; i < 100; ++i) {
        WebhookRequestRecord old;
        old.id = "old-" + std::to_string(i);
        old.webhook_id = id;
        old.timestamp = fmt::format("2020-01-01T00:{:02}:00+00:00", i);
        old.method = "POST";
        old.path = "";
        old.headers = "{}";
        ASSERT_TRUE(db::WebhookRequestRepository::insert(old));
    }
    // The capture that goes over the limit: it pushes out one row, the oldest, so old-0 is gone,
    // old-1 is now last and the new capture is first.
    auto r = post("--http1.1", "/" + id);
    ASSERT_EQ(r.status, 200u);
    auto rows = stored(id);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_FALSE(rows[0].id.starts_with("old-"));
    for (auto& row : rows) EXPECT_NE(row.id, "old-0");
    EXPECT_EQ(rows.back().id, "old-1");
}

TEST_F(WebhookCaptureTest, AutomaticAnswer) {
    // An empty expected value in headers stands for a header that must not be in the answer.
    // Status, headers and body are what curl receives, which may differ from what was configured
    // in ar.
    struct Case {
        std::string label;
        AutoResponse ar;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    } cases[] = {
        {"configured", {201, {{"Content-Type", "text/plain"}, {"X-Reply", "yes"}}, "hi"}, 201,
         {{"content-type", "text/plain"}, {"x-reply", "yes"}}, "hi"},
        {"no content", {204, {{"X-Reply", "yes"}}, "dropped"}, 204, {{"x-reply", "yes"}}, ""},
        {"no body, no headers", {202, {}, std::nullopt}, 202, {{"content-type", ""}}, ""},
        {"below range", {42, {}, "x"}, 200, {}, "x"},
        {"informational", {150, {}, "x"}, 200, {}, "x"},
        {"above range", {1000, {}, "x"}, 200, {}, "x"},
        {"top of range", {999, {}, "x"}, 999, {}, "x"},
        {"bad name", {201, {{"Bad Name", "v"}, {"X-Ok", "1"}}, "b"}, 500, {{"x-ok", ""}}, "Internal Server Error"},
        {"split value", {201, {{"X-Split", "a\r\nSet-Cookie: s=1"}}, "b"}, 500, {{"set-cookie", ""}},
         "Internal Server Error"},
    };
    // A status outside the accepted range is answered as 200: 42, 150 and 1000 all are, while 999
    // goes out as it is. A 204 drops its configured body. One invalid header turns the whole
    // answer into a 500 without the valid headers, and a line break in a value is refused, so it
    // cannot add a Set-Cookie.
    for (const char* proto : kProtocols) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(proto) + " " + c.label);
            // A new webhook for each case, so exactly one row is expected below.
            std::string id = create(std::nullopt, c.ar);
            auto r = post(proto, "/" + id, {"--data-binary", "x"});
            ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            for (auto& [n, v] : c.headers) EXPECT_EQ(r.header(n), v) << n;
            auto rows = stored(id);
            ASSERT_EQ(rows.size(), 1u);
            // The row records the configured status, not the one sent: 42 is stored although the
            // client got 200, and 201 is stored for the two cases answered with 500.
            EXPECT_EQ(rows[0].response_status, c.ar.status);
        }
    }
}

TEST_F(WebhookCaptureTest, StoredRowMissingFromTheMapIsReadAndCached) {
    // Written through the repository instead of create_webhook, so the running service has not
    // heard of it and its map has no entry until the first request.
    WebhookRecord row;
    row.id = "wh-dbonly";
    row.auto_response_status = 200;
    row.auto_response_headers = "not json";
    row.auto_response_body = "plain";
    row.created_at = now_rfc3339();
    ASSERT_TRUE(db::WebhookRepository::create(row));
    EXPECT_EQ(service_.webhook_map()->blocking_read()->count("wh-dbonly"), 0u);
    auto r = post("--http1.1", "/wh-dbonly");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "plain");
    EXPECT_EQ(r.header("content-type"), "");  // unparsable headers text: none configured
    // The lookup that found the row also put it in the map.
    EXPECT_EQ(service_.webhook_map()->blocking_read()->count("wh-dbonly"), 1u);
    EXPECT_EQ(stored("wh-dbonly").size(), 1u);
}

TEST_F(WebhookCaptureTest, UnknownIdAndOtherPathsAreNotCaptured) {
    std::string id = create();
    // Three kinds of refusal: a well-formed target with an unknown id gets a 404 with a text, a
    // target with no id in its first segment gets an empty 404, and a path that does not decode to
    // UTF-8 gets a 400. In %C3%28 the first byte announces a two-byte character and the second
    // does not continue it.
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
        std::string content_type;
    } cases[] = {
        {"/wh-nope/x", 404, "Webhook not found", "text/plain; charset=utf-8"},
        {"/", 404, "", ""},
        {"//" + id, 404, "", ""},
        {"/" + id + "/%FF", 400, "", ""},
        {"/%C3%28", 400, "", ""},
    };
    for (const char* proto : kProtocols) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(proto) + " " + c.target);
            auto r = post(proto, c.target);
            EXPECT_EQ(r.status, c.status);
            // Body and content type are compared for the 404 answers only; for a 400 just the
            // status counts.
            if (c.status == 404) {
                EXPECT_EQ(r.body, c.body);
                EXPECT_EQ(r.header("content-type"), c.content_type);
            }
        }
    }
    // raw bytes that are not UTF-8 in the path or the query
    for (std::string t : {"/" + id + "/\xff", "/" + id + "?q=\xff"}) {
        // Written to a plain socket so that the raw bytes reach the receiver exactly as given.
        // Connection: close ends the exchange after this one answer.
        auto out = raw_exchange(service_.port(), "GET " + t + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
    }
    // None of the refused requests above, over either protocol, may leave a row, an event or a
    // notification.
    EXPECT_TRUE(stored(id).empty());
    EXPECT_TRUE(events_->events().empty());
    EXPECT_TRUE(notifier_->shown().empty());
    auto lines = logs_.messages();
    // The request is logged before the webhook is looked up, so an unknown id leaves both lines.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Received webhook request: GET wh-nope /x"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Webhook not found: wh-nope"), lines.end());
}

TEST_F(WebhookCaptureTest, OversizedBodyIsRefusedBeforeCapture) {
    std::string id = create();
    // One byte over the limit: 2 * 1024 * 1024 + 1 = 2097153. The body of exactly 2097152 bytes at
    // the end of the test is accepted, which pins the boundary from both sides.
    std::string big = file_with(std::string(2 * 1024 * 1024 + 1, 'b'));
    for (const char* proto : kProtocols) {
        auto r = post(proto, "/" + id, {"--data-binary", "@" + big});
        EXPECT_EQ(r.status, 413u) << proto;
    }
    // Checked before the accepted request below, which stores a row and emits events of its own.
    EXPECT_TRUE(stored(id).empty());
    EXPECT_TRUE(events_->events().empty());
    auto ok = post("--http1.1", "/" + id, {"--data-binary", "@" + file_with(std::string(2 * 1024 * 1024, 'b'))});
    EXPECT_EQ(ok.status, 200u);
}

TEST_F(WebhookCaptureTest, NotificationOnlyWhenUnfocusedAndEnabled) {
    // Markup in the name checks the escaping: the notification must show &lt;b&gt; and &amp; as
    // text instead of passing tags on. The second webhook has no name.
    std::string named = create("Shop <b>&</b>");
    std::string plain = create();
    struct Case {
        bool focused, enabled;
        bool shown;
    } cases[] = {{true, true, false}, {true, false, false}, {false, false, false}, {false, true, true}};
    // All four combinations of the two flags are tried; only an unfocused window with
    // notifications enabled shows one.
    for (auto& c : cases) {
        // Both flags are globals that the service reads while handling a request, so they are set
        // before each delivery.
        WINDOW_FOCUSED = c.focused;
        NOTIFICATIONS_ENABLED = c.enabled;
        notifier_->clear();
        events_->clear();
        ASSERT_EQ(post("--http1.1", "/" + named).status, 200u);
        EXPECT_EQ(notifier_->shown().size(), c.shown ? 1u : 0u);
        EXPECT_EQ(events_->events().size(), 2u);  // events either way
    }
    WINDOW_FOCUSED = false;
    NOTIFICATIONS_ENABLED = true;
    notifier_->clear();
    post("--http1.1", "/" + named);
    post("--http1.1", "/" + plain + "/orders/1", {"-X", "PUT"});
    post("--http1.1", "/" + plain + "/" + std::string(400, 'p'));
    auto shown = notifier_->shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].first, "Webhook Received");
    // The two spaces after GET are where the path would be: a request to the bare id has an empty
    // one.
    EXPECT_EQ(shown[0].second, "GET  - Shop &lt;b&gt;&amp;&lt;/b&gt;");
    // A webhook without a name is shown by its id.
    EXPECT_EQ(shown[1].second, "PUT /orders/1 - " + plain);
    // The path alone has over 400 characters, so a text under 300 bytes shows that it was
    // shortened; the start is what is kept.
    EXPECT_LT(shown[2].second.size(), 300u);
    EXPECT_TRUE(shown[2].second.starts_with("GET /ppp"));
}

// Outside text in the receiver's log lines cannot end a line or forge one: control bytes,
// percent-decoded from the path, are written escaped.
TEST_F(WebhookCaptureTest, LogLinesEscapeControlCharactersFromThePath) {
    std::string id = create();
    // The expected lines hold the escape as visible characters: %0A decodes to a newline, which
    // the log shows as a backslash followed by x0a. The last target checks that the id is escaped
    // too, in both of the lines it appears in.
    struct Case {
        std::string target;
        std::vector<std::string> lines;
    } cases[] = {
        {"/" + id + "/x%0Ay", {"Received webhook request: GET " + id + " /x\\x0ay"}},
        {"/" + id + "/a%0D%0AINFO%20forged", {"Received webhook request: GET " + id + " /a\\x0d\\x0aINFO forged"}},
        {"/" + id + "/%1B%5B31mred%7F", {"Received webhook request: GET " + id + " /\\x1b[31mred\\x7f"}},
        {"/wh-no%0Ape/z", {"Received webhook request: GET wh-no\\x0ape /z", "Webhook not found: wh-no\\x0ape"}},
    };
    for (const char* proto : kProtocols) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(proto) + " " + c.target);
            // Drops what earlier requests logged, so the whole list can be compared: one line for
            // a captured request, two for an unknown id.
            logs_.clear();
            auto r = post(proto, c.target);
            ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
            auto messages = logs_.messages();
            EXPECT_EQ(messages, c.lines);
            // Looks for the raw control bytes themselves, whatever form the escapes take.
            for (auto& m : messages) EXPECT_EQ(m.find_first_of("\r\n\x1b\x7f"), std::string::npos) << m;
        }
    }
    // The capture keeps the path as it was decoded.
    auto rows = stored(id);
    // Escaping applies to the log only: the row still has a real newline between x and y.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](auto& row) { return row.path == "/x\ny"; }));
}

// Connections that send nothing, or only the HTTP/2 preface, are closed at the head limit;
// until then deliveries on other connections are answered and captured as usual.
TEST_F(WebhookCaptureTest, SilentConnectionsCloseAtTheHeadLimitWhileDeliveriesAreAnswered) {
    using Clock = std::chrono::steady_clock;
    // Has to leave room for opening 200 connections and two deliveries, so that the check for open
    // connections can normally run before the limit is reached.
    const auto limit = std::chrono::seconds(4);
    WebhookServiceConfig cfg{.port = 0};
    cfg.limits.header_timeout = limit;
    // A second receiver with the short limit, on a port of its own, next to the one of the
    // fixture. Both use the same database and recorders.
    WebhookService guarded(cfg);
    ASSERT_TRUE(guarded.start_handler(pool_.executor(), WebhookShell{events_, notifier_}));
    const std::string base = "http://127.0.0.1:" + std::to_string(guarded.port());
    // Created through service_, while the deliveries below go to guarded, which has to answer for
    // the same webhook.
    std::string id = create();

    const auto opened = Clock::now();
    std::vector<int> silent;
    // Even connections send nothing. Odd ones send only the fixed opening of an HTTP/2 client and
    // no SETTINGS frame after it, so they never get as far as a request.
    for (int i = 0; i < 200; ++i) {
        int fd = pw::testing::connect_loopback(guarded.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        if (i % 2) {
            ASSERT_TRUE(pw::testing::send_all(fd, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
        }
        silent.push_back(fd);
    }
    for (const char* proto : kProtocols) {
        auto r = curl({proto, "--data-binary", "late", base + "/" + id});
        EXPECT_EQ(r.status, 200u) << proto << " " << r.stderr_text;
        EXPECT_EQ(r.body, R"({"received":true})");
    }
    EXPECT_EQ(stored(id).size(), 2u);
    // On a slow machine the deliveries may use up the limit; the connections may then rightly be
    // closed, so the check is skipped instead of failing.
    if (Clock::now() - opened < limit) {
        // Still open: no end of stream yet (the HTTP/2 ones have the server's SETTINGS).
        for (int fd : silent) {
            char buf[256];
            // MSG_DONTWAIT keeps recv from blocking. An open idle connection gives -1 with EAGAIN
            // and pending data gives a positive count; 0 would mean the server has already closed
            // it.
            auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            EXPECT_TRUE(n > 0 || (n < 0 && errno == EAGAIN)) << n;
        }
    }
    int closed = 0;
    for (int fd : silent) {
        bool eof = false;
        // Reads past any data still queued. The flag tells a real end of stream from a receive
        // that merely timed out, and only the former counts as closed.
        pw::testing::recv_until_eof(fd, &eof);  // up to the 20 s receive limit
        if (eof) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, 200);
    // The clock started before the first connect, so if each connection was kept for the full
    // limit, this point cannot come sooner.
    EXPECT_GE(Clock::now() - opened, limit);
    // TearDown stops service_ only, so this receiver is stopped here.
    guarded.stop_handler();
}

}  // namespace

// Test kind: bench
// Sustained capture rate of the webhook receiver: 2,000 deliveries at concurrency 100 (one
// blocking client per connection), over HTTP/1.1 and HTTP/2, against the same deliveries to a
// fixed peer (nginx answering 200 with the same body; its ports come from bench/webhook.sh).
// The two live events of each capture are made into JSON text, as the window does.
// Every round of the receiver is checked: each delivery answered, exactly 100 rows kept, each
// row the delivery it stores, and the kept ones the newest. Disabled as a test;
// bench/webhook.sh runs it.
#include "webhook/webhook_service.hpp"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/repositories.hpp"
#include "support/log.hpp"
#include "testing/io_pool.hpp"
#include "testing/loopback.hpp"
#include "testing/webhook_client.hpp"

namespace asio = boost::asio;
using namespace pw;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDeliveries = 2000;
// Also the number of client threads and connections. They share the deliveries, so each makes
// about 20 on average.
constexpr int kConcurrency = 100;
constexpr int kRounds = 3;
// The receiver's answer is compared with this byte for byte.
const std::string kAnswer = R"({"received":true})";

// The sequence number is repeated in the body, the path, the query and the headers, so a stored
// row that mixes parts of two deliveries can be recognised. Number 7 gives a body of 218 bytes.
std::string body_of(int seq) { return R"({"seq":)" + std::to_string(seq) + R"(,"pad":")" + std::string(200, 'p') + "\"}"; }
std::string path_of(int seq) { return "/bench/" + std::to_string(seq); }
// The remainder keeps the last part within 0 to 255: delivery 300 ends in .44. The values repeat,
// so an address alone does not identify a delivery.
std::string forwarded_of(int seq) { return "203.0.113." + std::to_string(seq % 256); }

// The status stays 0 until an answer arrives, which is how a delivery that was never made or never
// answered shows up in check_capture.
struct Outcome {
    unsigned status = 0;
    std::string body;
    Clock::time_point sent, answered;
};

struct Deliveries {
    // Sized in full beforehand, because the client threads write their own elements without a
    // lock. Growing the vector during a run would move elements under them.
    std::vector<Outcome> outcomes = std::vector<Outcome>(kDeliveries);
    double seconds = 0;
    // Counts the full number of deliveries, so the rate has a meaning only once seconds is set and
    // every delivery was answered.
    double rate() const { return kDeliveries / seconds; }
};

// ---- HTTP/1.1: keep-alive connections, one request at a time ----

bool h1_exchange(int fd, const std::string& prefix, int seq, Outcome& out) {
    const std::string body = body_of(seq);
    std::string req = "POST " + prefix + path_of(seq) + "?seq=" + std::to_string(seq) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Seq: " +
                      std::to_string(seq) + "\r\nX-Forwarded-For: " + forwarded_of(seq) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Taken before the first byte leaves. check_capture reasons from it that a delivery sent after
    // another's answer came later.
    out.sent = Clock::now();
    if (!pw::testing::send_all(fd, req)) return false;
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos, length = 0;
    for (;;) {
        // The head is evaluated once, as soon as its blank line has arrived; until then the loop
        // only gathers bytes.
        if (head_end == std::string::npos) {
            head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // The status code begins at offset 9, just behind "HTTP/1.1 ".
                out.status = static_cast<unsigned>(std::atoi(in.c_str() + 9));
                // The first letter is left out so that it may have either case, and a second
                // search covers a small "l". The searched text is 15 characters long, hence the 15
                // below, and a match beyond the head belongs to the body and does not count.
                auto cl = in.find("ontent-Length: ");
                if (cl == std::string::npos || cl > head_end) cl = in.find("ontent-length: ");
                length = cl < head_end ? std::strtoul(in.c_str() + cl + 15, nullptr, 10) : 0;
            }
        }
        // Complete when the head, its four closing characters and the announced body are there.
        // Without a length the body counts as empty.
        if (head_end != std::string::npos && in.size() >= head_end + 4 + length) {
            out.body = in.substr(head_end + 4, length);
            out.answered = Clock::now();
            return true;
        }
        auto n = ::recv(fd, buf, sizeof buf, 0);
        // A closed connection, an error and the receive timeout all end the exchange as failed.
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

// ---- HTTP/2: one stream at a time per connection ----

struct H2Client {
    nghttp2_session* session = nullptr;
    // Borrowed: deliver opens the socket and closes it.
    int fd = -1;
    std::string body;
    std::size_t body_sent = 0;
    Outcome* out = nullptr;
    bool done = false;

    // Registers the object's own address with the session as user data, so the object must stay
    // where it was built. The callbacks ignore the stream id, which works because just one stream
    // is open at a time.
    explicit H2Client(int f) : fd(f) {
        nghttp2_session_callbacks* cbs;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                    uint8_t, void* u) {
                if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
                    static_cast<H2Client*>(u)->out->status =
                        static_cast<unsigned>(std::stoi(std::string(reinterpret_cast<const char*>(v), vl)));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t len, void* u) {
                static_cast<H2Client*>(u)->out->body.append(reinterpret_cast<const char*>(d), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t, uint32_t, void* u) {
            static_cast<H2Client*>(u)->done = true;
            return 0;
        });
        nghttp2_session_client_new(&session, cbs, this);
        // The session has its own copy of the callbacks by now, so the table can go.
        nghttp2_session_callbacks_del(cbs);
        // HTTP/2 has a client begin with its settings. This only queues them; they leave with the
        // first request.
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() { nghttp2_session_del(session); }

    bool exchange(const std::string& prefix, int seq, Outcome& o) {
        out = &o;
        done = false;
        // Kept in the object and not in a local, because the read callback fetches it later, while
        // the session is sending.
        body = body_of(seq);
        body_sent = 0;
        const std::string path = prefix + path_of(seq) + "?seq=" + std::to_string(seq), xseq = std::to_string(seq),
                          fwd = forwarded_of(seq), len = std::to_string(body.size());
        // HTTP/2 wants field names in lower case and the ones starting with ":" before all others.
        const std::pair<std::string, std::string> fields[] = {
            {":method", "POST"},     {":scheme", "http"},           {":authority", "127.0.0.1"},
            {":path", path},         {"content-type", "application/json"}, {"x-seq", xseq},
            {"x-forwarded-for", fwd}, {"content-length", len}};
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields)
            nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider prd{};
        prd.source.ptr = this;
        prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* src, void*) -> ssize_t {
            auto* c = static_cast<H2Client*>(src->ptr);
            // The session decides how much fits into a frame. The callback remembers its position
            // in body_sent and flags the end together with the last bytes, which closes the
            // sending side of the stream.
            std::size_t n = std::min(length, c->body.size() - c->body_sent);
            std::memcpy(buf, c->body.data() + c->body_sent, n);
            c->body_sent += n;
            if (c->body_sent == c->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        o.sent = Clock::now();
        if (nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &prd, nullptr) < 0) return false;
        char buf[16384];
        // Sends all that the session has queued before it waits for input. Waiting first would
        // stall, since the server cannot answer a request that has not left.
        while (!done) {
            const uint8_t* data;
            ssize_t n;
            while ((n = nghttp2_session_mem_send(session, &data)) > 0)
                if (!pw::testing::send_all(fd, std::string_view(reinterpret_cast<const char*>(data), n))) return false;
            // Sending the last frame may itself close the stream, if the answer came early. A read
            // would then wait for bytes that are not due.
            if (done) break;
            auto got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return false;
            // Runs the callbacks above and may queue replies such as acknowledgements, which the
            // next pass or the next exchange sends.
            if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf), got) < 0) return false;
        }
        o.answered = Clock::now();
        return true;
    }
};

// The deliveries to one port, under `prefix` (the webhook's "/<id>", or "" for the peer).
Deliveries deliver(std::uint16_t port, const std::string& prefix, bool h2) {
    Deliveries run;
    // Hands out the sequence numbers. A fast client takes more of them, and the numbers of a
    // client that stopped go to the others.
    std::atomic<int> next{0};
    // The clients start together once all are made; the run ends with the last answer (the
    // making and ending of the client threads is not counted).
    std::latch ready(kConcurrency + 1);
    std::atomic<Clock::rep> last_answer{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConcurrency; ++c) {
        clients.emplace_back([&] {
            ready.arrive_and_wait();
            int fd = pw::testing::connect_loopback(port);
            // Connecting happens after the common start and so is part of the measured time. A
            // client that cannot connect leaves its share to the rest.
            if (fd < 0) return;
            // Small writes go at once; an answer may take long while the disk is busy.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pw::testing::set_recv_timeout(fd, 120);
            std::optional<H2Client> h2c;
            if (h2) h2c.emplace(fd);
            for (int seq; (seq = next.fetch_add(1)) < kDeliveries;) {
                Outcome& o = run.outcomes[static_cast<std::size_t>(seq)];
                // After a failed exchange the state of the connection is unknown, so the client
                // stops. Its outcome keeps the missing answer for check_capture to report.
                if (!(h2 ? h2c->exchange(prefix, seq, o) : h1_exchange(fd, prefix, seq, o))) break;
            }
            const auto done = Clock::now().time_since_epoch().count();
            // Raises the shared time to the latest one. A failed exchange reloads seen, so the
            // loop ends either when this time is stored or when another client has stored a later
            // one.
            for (auto seen = last_answer.load(); seen < done && !last_answer.compare_exchange_weak(seen, done);) {
            }
            h2c.reset();
            ::close(fd);
        });
    }
    // Read before this thread arrives at the latch. The clients wait for that arrival, so none can
    // begin before the clock starts.
    const auto start = Clock::now();
    ready.arrive_and_wait();
    for (auto& t : clients) t.join();
    run.seconds = std::chrono::duration<double>(Clock::time_point(Clock::duration(last_answer.load())) - start).count();
    return run;
}

// "" when every delivery was answered and stored exactly and the newest 100 are kept.
std::string check_capture(const Deliveries& run, const std::string& id) {
    for (int seq = 0; seq < kDeliveries; ++seq) {
        const auto& o = run.outcomes[static_cast<std::size_t>(seq)];
        if (o.status != 200 || o.body != kAnswer) return "delivery " + std::to_string(seq) + " answered " + std::to_string(o.status);
    }
    // The limit is far above 100, so that surplus rows would be returned and counted.
    auto rows = db::WebhookRequestRepository::get_by_webhook(id, 1000);
    if (!rows) return rows.error().message;
    if (rows->size() != 100) return std::to_string(rows->size()) + " rows kept, not 100";
    std::set<int> kept;
    for (const auto& r : *rows) {
        // Skips "seq=" to reach the number. A row without a query string becomes -1, which the
        // range test below rejects.
        const int seq = std::atoi(r.query_string.value_or("seq=-1").c_str() + 4);
        const std::string body = body_of(seq);
        auto headers = parse_json(r.headers);
        const bool exact = seq >= 0 && seq < kDeliveries && r.method == "POST" && r.path == path_of(seq) &&
                           r.body == std::vector<std::uint8_t>(body.begin(), body.end()) &&
                           r.source_ip == forwarded_of(seq) && r.response_status == 200 && headers &&
                           headers->value("x-seq", "") == std::to_string(seq) &&
                           headers->value("content-type", "") == "application/json";
        if (!exact) return "row " + r.id + " is not the delivery it names";
        // Together with the count of 100, this proves that 100 different deliveries were kept.
        if (!kept.insert(seq).second) return "delivery " + std::to_string(seq) + " stored twice";
    }
    // A delivery sent after a kept one was answered was stored after it: it is kept too.
    Clock::time_point oldest_kept_answer = Clock::time_point::max();
    // Deliveries overlap, so sequence numbers give no storing order. Times do: if the earliest
    // answer among the kept ones came at 50 ms, a delivery sent at 51 ms is certainly newer and
    // has to be there.
    for (int seq : kept) oldest_kept_answer = std::min(oldest_kept_answer, run.outcomes[static_cast<std::size_t>(seq)].answered);
    for (int seq = 0; seq < kDeliveries; ++seq)
        if (run.outcomes[static_cast<std::size_t>(seq)].sent > oldest_kept_answer && !kept.count(seq))
            return "delivery " + std::to_string(seq) + " is newer than a kept one but was dropped";
    return "";
}

// As the window's sink does on the emitting thread: the payload becomes JSON text.
class TextEvents final : public EventSink {
public:
    // May run on several pool threads at once, hence the atomic counters.
    void emit(std::string_view, const ordered_json& payload) override {
        auto text = dump_json(payload);
        bytes_ += text.size();
        ++count_;
    }
    int count() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
    std::atomic<std::size_t> bytes_{0};
};

// Takes a copy because it sorts. The list must not be empty; of three values it returns the
// second, and of an even number the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Port 0 means that no peer was given, and the comparison is then left out.
std::uint16_t env_port(const char* name) {
    const char* v = std::getenv(name);
    return v ? static_cast<std::uint16_t>(std::atoi(v)) : 0;
}

}  // namespace

// GoogleTest skips names starting with DISABLED_ unless it is told to run them too.
TEST(WebhookBench, DISABLED_CapturesPerSecond) {
    spdlog::set_level(spdlog::level::off);
    pw::testing::fresh_webhook_database();
    pw::testing::IoPool pool{4};  // as the application's run time
    // With port 0 the system picks a free port, so the clients must ask the running service for
    // it.
    WebhookService service{WebhookServiceConfig{.port = 0}};
    auto events = std::make_shared<TextEvents>();
    ASSERT_TRUE(service.start_handler(pool.executor(), WebhookShell{events, nullptr}));
    // Indexed by h2: false selects the HTTP/1.1 port and true the HTTP/2 one.
    const std::uint16_t peer[2] = {env_port("PW_BENCH_PEER_HTTP1"), env_port("PW_BENCH_PEER_HTTP2")};

    std::printf("webhook capture bench: %d deliveries at concurrency %d, median of %d rounds taking turns\n",
                kDeliveries, kConcurrency, kRounds);
    std::fflush(stdout);
    for (bool h2 : {false, true}) {
        std::vector<double> ours, theirs, ratios;
        std::string fault;
        for (int round = 0; round < kRounds; ++round) {
            // A new webhook for each round, so the rows checked afterwards can come from that
            // round alone.
            auto info = asio::co_spawn(pool.executor(), service.create_webhook("bench", std::nullopt),
                                       asio::use_future)
                            .get();
            ASSERT_TRUE(info);
            // Read after the webhook is made, so events from making it do not count towards the
            // two per delivery.
            const int announced = events->count();
            Deliveries run = deliver(service.port(), "/" + info->id, h2);
            // Only the first fault is kept, yet the remaining rounds still run and the figures are
            // printed.
            if (auto f = check_capture(run, info->id); !f.empty() && fault.empty()) fault = f;
            if (events->count() - announced != 2 * kDeliveries && fault.empty())
                fault = std::to_string(events->count() - announced) + " events for " + std::to_string(kDeliveries) +
                        " deliveries";
            ours.push_back(run.rate());
            if (peer[h2]) {
                Deliveries p = deliver(peer[h2], "", h2);
                theirs.push_back(p.rate());
                // Each ratio compares two runs made right after one another, so a change in the
                // machine's load affects both sides. The printed value is the median of these
                // ratios, not the ratio of the medians.
                ratios.push_back(run.rate() / p.rate());
            }
        }
        std::printf("  %-8s pondwisp %6.0f captures/s", h2 ? "HTTP/2" : "HTTP/1.1", median(ours));
        if (!theirs.empty())
            std::printf("   nginx return 200 %6.0f/s   ratio %.3f", median(theirs), median(ratios));
        std::printf("   (goal: 3000/s)   %s\n", fault.empty() ? "every row exact, newest 100 kept" : fault.c_str());
        std::fflush(stdout);
        // Only correctness can fail the test; the rates and the goal are printed and not checked.
        EXPECT_EQ(fault, "");
    }
    service.stop_handler();
}

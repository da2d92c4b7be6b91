// Test kind: integration
// The receiver's waits on its clients over real loopback sockets, HTTP/1.1 and HTTP/2 (raw
// frames): silent and slow heads, kept-alive connections gone idle, stalled and slow bodies,
// clients that read no answer. Each limit is told apart by its length, and a connection is
// never closed before its limit.
#include "webhook/webhook_http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/io_pool.hpp"
#include "testing/loopback.hpp"

using namespace pw::webhook_http;
using namespace std::chrono_literals;
using pw::testing::IoPool;
using Clock = std::chrono::steady_clock;

namespace {

// The head limit is the shortest and the idle limit the longest. A lower bound of kIdle therefore
// cannot be met by a close at one of the other three limits. kBody and kWrite are equal, so the
// tests tell those two apart by what the connection is doing.
constexpr auto kHead = 1000ms, kIdle = 2000ms, kBody = 1500ms, kWrite = 1500ms;

// Starts from a default Limits, so a limit not named here keeps its default.
Limits short_limits() {
    Limits l;
    l.header_timeout = kHead;
    l.idle_timeout = kIdle;
    l.body_timeout = kBody;
    l.write_timeout = kWrite;
    return l;
}

// ---- raw HTTP/2 ----

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    const auto n = static_cast<std::uint32_t>(payload.size());
    // The length takes three bytes, high byte first: a payload of 300 bytes gives 00 01 2C. The
    // casts drop higher bits, so a payload must stay below 2^24 bytes.
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    // The stream number is written as given, with its top bit unmasked, so callers pass numbers
    // below 2^31.
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
    f += payload;
    return f;
}

constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPing = 6;
// END_STREAM and ACK share bit 1. What the bit means depends on the frame type, so a reader has to
// check the type together with the flag.
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;

// The preface and SETTINGS, with an initial stream window when given.
std::string h2_open(std::optional<std::uint32_t> window = std::nullopt) {
    // Without a window the SETTINGS payload stays empty and the protocol's default window applies.
    // With window 0 it is the six bytes 00 04 00 00 00 00.
    std::string settings;
    if (window) {
        // The explicit length is needed: the literal begins with a NUL, and read as a C string it
        // would be empty.
        settings += std::string("\x00\x04", 2);
        for (int shift : {24, 16, 8, 0}) settings += static_cast<char>((*window >> shift) & 0xff);
    }
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, settings);
}

// A request head in literal HPACK fields (names and values below 127 bytes).
std::string h2_request(std::uint32_t stream, const std::string& method, const std::string& path, bool end_stream) {
    std::string block;
    for (auto [n, v] : {std::pair<std::string, std::string>{":method", method}, {":scheme", "http"},
                        {":authority", "a"}, {":path", path}}) {
        // A zero byte opens a literal field that is not indexed and spells out its name, so no
        // request depends on header table state. The field :path with value /a becomes 00 05
        // ":path" 02 "/a". Each length fits one byte with the Huffman bit clear.
        block += '\0';
        block += static_cast<char>(n.size());
        block += n;
        block += static_cast<char>(v.size());
        block += v;
    }
    // With end_stream the flags are 5 and the request is complete. Without it they are 4, and the
    // stream stays open for DATA frames.
    return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

// Only the header fields the reader needs; payloads are skipped.
struct Frame {
    std::uint8_t type = 0, flags = 0;
    std::uint32_t stream = 0;
};

// Reads frames (after answering the server's SETTINGS) until one on `stream` ends it; false
// when the connection ends first.
bool h2_await_answer(int fd, std::uint32_t stream, std::string& pending) {
    // No WINDOW_UPDATE is sent from here, so an answer's body has to fit the window that h2_open
    // offered.
    char buf[16384];
    for (;;) {
        // One receive may bring several frames or only part of one. Whole frames are taken off the
        // front of `pending`, and the rest waits there for more bytes or for the caller's next
        // call.
        while (pending.size() >= 9) {
            auto len = (static_cast<std::uint8_t>(pending[0]) << 16) | (static_cast<std::uint8_t>(pending[1]) << 8) |
                       static_cast<std::uint8_t>(pending[2]);
            if (pending.size() < 9u + len) break;
            // The top bit of the stream number is reserved, hence the 0x7f mask. The header must
            // be copied out before the erase below removes it.
            Frame f{static_cast<std::uint8_t>(pending[3]), static_cast<std::uint8_t>(pending[4]),
                    (static_cast<std::uint32_t>(static_cast<std::uint8_t>(pending[5]) & 0x7f) << 24) |
                        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(pending[6])) << 16) |
                        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(pending[7])) << 8) |
                        static_cast<std::uint8_t>(pending[8])};
            pending.erase(0, 9 + len);
            // Only SETTINGS without ACK are acknowledged; answering an ACK with another would
            // break the protocol.
            if (f.type == kSettings && !(f.flags & kAck)) pw::testing::send_all(fd, frame(kSettings, kAck, 0, ""));
            // END_STREAM sits on HEADERS when there is no body and on DATA otherwise. A reset of
            // the stream is not recognised, so reading then goes on until the connection ends.
            if (f.stream == stream && (f.type == kHeaders || f.type == kData) && (f.flags & kEndStream)) return true;
        }
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// ---- waiting for the server to close ----

// Time from `since` until the server ended the connection (end of stream or reset), or none
// when it is still open after 20 s. What arrives meanwhile is dropped.
std::optional<Clock::duration> closed_after(int fd, Clock::time_point since) {
    char buf[65536];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;  // the 20 s receive limit
        // Reached on an orderly end (0) and on errors such as a reset, which both count as closed.
        return Clock::now() - since;
    }
}

// Cuts off fractions of a millisecond. It serves failure messages only; the checks compare the
// full durations.
std::string ms(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// True once the server's end of the connection from `client_port` has left ESTABLISHED
// (read from /proc: the client cannot see a close behind data it has not read).
bool server_side_left_established(std::uint16_t server_port, std::uint16_t client_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, l, r, st;
        ls >> sl >> l >> r >> st;
        // Both ends of a loopback connection are listed. Requiring the server's port as local and
        // the client's as remote picks the server's end. State 01 is ESTABLISHED.
        if (l == local && r == remote) return st != "01";
    }
    return true;  // gone altogether
}

// Gives each test its own server with the short limits, on a port the system picks. The handler
// counts the requests that reach it, so a test can tell a connection cut before its request was
// complete from one cut while being answered.
class HttpTimeoutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = Server::bind(
            pool_.executor(), "127.0.0.1", 0,
            [this](Request r) -> boost::asio::awaitable<Response> {
                // Counted before the answer is built, so a client that has seen its answer also
                // sees the new count.
                ++handled_;
                Response resp;
                resp.status = 201;
                // 32 MiB is meant to be more than the socket buffers hold, so a client that does
                // not read blocks the write. Other targets echo the body's size, which shows
                // whether all of it arrived.
                resp.body = r.target == "/big" ? std::string(32 * 1024 * 1024, 'b') : "got " + std::to_string(r.body.size());
                co_return resp;
            },
            short_limits());
        ASSERT_TRUE(s) << s.error().message;
        server_ = *s;
        server_->start();
        port_ = server_->local_port();
    }
    // Drops the fixture's reference before any member is destroyed, since the handler uses `this`.
    void TearDown() override { server_.reset(); }

    int connect() {
        int fd = pw::testing::connect_loopback(port_);
        // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
        EXPECT_GE(fd, 0);
        return fd;
    }

    // Declared before the server, so it is destroyed after it.
    IoPool pool_{2};
    std::shared_ptr<Server> server_;
    std::uint16_t port_ = 0;
    // Atomic because the handler runs on the pool while the test thread reads the count.
    std::atomic<int> handled_{0};
};

// Connection setup traffic is not a request: neither the HTTP/2 preface and SETTINGS nor a PING
// may satisfy or lengthen the wait for the first head.
TEST_F(HttpTimeoutsTest, ConnectionsWithoutACompleteFirstHeadCloseAtTheHeadLimit) {
    struct Case {
        const char* label;
        std::string sent;
    } cases[] = {
        {"HTTP/1.1, nothing sent", ""},
        {"HTTP/1.1, part of a head", "POST /x HTTP/1.1\r\nHost: a\r\n"},
        {"HTTP/2, part of the preface", "PRI * HTTP/2.0\r\n"},
        {"HTTP/2, preface and SETTINGS only", h2_open()},
        {"HTTP/2, pings only", h2_open() + frame(kPing, 0, 0, "12345678")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken before connecting, so the measured time includes all of the server's wait and the
        // lower bound cannot fail through a late start.
        const auto start = Clock::now();
        int fd = connect();
        ASSERT_TRUE(pw::testing::send_all(fd, c.sent));
        auto closed = closed_after(fd, start);
        ::close(fd);
        ASSERT_TRUE(closed) << "still open after 20 s";
        EXPECT_GE(*closed, kHead) << ms(*closed);
        // The upper bound comes to 7 s, which leaves slack for a busy machine.
        EXPECT_LT(*closed, kIdle + 5s) << ms(*closed);
    }
    EXPECT_EQ(handled_.load(), 0);
}

// A head that trickles in is bounded as a whole, not per byte.
TEST_F(HttpTimeoutsTest, TricklingHeadIsBoundedAsAWhole) {
    const auto start = Clock::now();
    int fd = connect();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // These 233 bytes, one every 50 ms, take over 11 s to send. The blank line is missing, so
        // the head never becomes complete.
        const std::string head = "GET /x HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(200, 'p');
        for (char ch : head) {
            // Once the server has closed, a send fails and ends the thread, even if `stop` is not
            // set yet.
            if (stop.load() || !pw::testing::send_all(fd, std::string(1, ch))) return;
            std::this_thread::sleep_for(50ms);  // pacing of the client under test, not a wait
        }
    });
    auto closed = closed_after(fd, start);
    // The thread has to be stopped and joined before the descriptor is closed, or it could write
    // to a number already reused.
    stop = true;
    trickle.join();
    ::close(fd);
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, kHead) << ms(*closed);
    EXPECT_EQ(handled_.load(), 0);
}

TEST_F(HttpTimeoutsTest, KeptAliveConnectionClosesAtTheIdleLimitAfterItsAnswer) {
    struct Case {
        const char* label;
        bool h2;
        bool pings;  // PING frames are no request: they do not keep the connection
    } cases[] = {{"HTTP/1.1", false, false}, {"HTTP/2", true, false}, {"HTTP/2 with pings", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int fd = connect();
        // Taken before the request goes out. The idle wait starts later, so the time measured from
        // here is at least that wait.
        const auto sent = Clock::now();
        if (c.h2) {
            ASSERT_TRUE(pw::testing::send_all(fd, h2_open() + h2_request(1, "GET", "/a", true)));
            std::string pending;
            ASSERT_TRUE(h2_await_answer(fd, 1, pending));
        } else {
            ASSERT_TRUE(pw::testing::send_all(fd, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
            std::string got;
            char buf[4096];
            // The handler's text for an empty body marks the end of the answer; only then is the
            // connection idle.
            while (got.find("got 0") == std::string::npos) {
                auto n = ::recv(fd, buf, sizeof buf, 0);
                ASSERT_GT(n, 0) << got;
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        std::atomic<bool> stop{false};
        // Started in every case so that the join below always holds; without pings it returns at
        // once. With them, about ten fall within one idle limit.
        std::thread pinger([&] {
            while (c.pings && !stop.load() && pw::testing::send_all(fd, frame(kPing, 0, 0, "abcdefgh")))
                std::this_thread::sleep_for(200ms);  // the client's own pace
        });
        auto closed = closed_after(fd, sent);
        stop = true;
        pinger.join();
        ::close(fd);
        ASSERT_TRUE(closed) << "still open after 20 s";
        EXPECT_GE(*closed, kIdle) << ms(*closed);
    }
    EXPECT_EQ(handled_.load(), 3);
}

// The body limit bounds the gap between pieces, not the whole transfer: a body that takes longer
// than the limit is still served while its bytes keep coming.
TEST_F(HttpTimeoutsTest, StalledBodyClosesAtTheBodyLimitAndASlowOneIsServed) {
    struct Case {
        const char* label;
        bool h2;
        bool keeps_sending;
    } cases[] = {{"HTTP/1.1 stalled", false, false},
                 {"HTTP/1.1 slow", false, true},
                 {"HTTP/2 stalled", true, false},
                 {"HTTP/2 slow", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one server, so each compares with the count at its own start.
        const int before = handled_.load();
        int fd = connect();
        ASSERT_TRUE(pw::testing::send_all(
            fd, c.h2 ? h2_open() + h2_request(1, "POST", "/b", false)
                     : std::string("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n")));
        const auto started = Clock::now();
        // A byte at a time, well within the body limit each, for longer than the limit in all;
        // the stalled body stops after three.
        const int bytes = c.keeps_sending ? 10 : 3;
        Clock::time_point last_sent;
        for (int i = 0; i < bytes; ++i) {
            // HTTP/2 needs END_STREAM on the final byte, while HTTP/1.1 ends the body at
            // Content-Length 10. A stalled body never gets that far.
            const bool last = c.keeps_sending && i == bytes - 1;
            // Read before the send, so it is no later than the start of the server's last wait.
            last_sent = Clock::now();
            ASSERT_TRUE(pw::testing::send_all(fd, c.h2 ? frame(kData, last ? kEndStream : 0, 1, "x") : "x"));
            // Pauses are 300 ms. Ten bytes have nine pauses, 2700 ms in all, against a limit of
            // 1500 ms.
            if (i < bytes - 1) std::this_thread::sleep_for(kBody / 5);  // the client's own pace
        }
        if (c.keeps_sending) {
            // Confirms that the transfer outlasted the limit; otherwise being served would prove
            // nothing.
            EXPECT_GT(Clock::now() - started, kBody);
            if (c.h2) {
                std::string pending;
                EXPECT_TRUE(h2_await_answer(fd, 1, pending));
            } else {
                std::string got;
                char buf[4096];
                while (got.find("got 10") == std::string::npos) {
                    auto n = ::recv(fd, buf, sizeof buf, 0);
                    ASSERT_GT(n, 0) << got;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                EXPECT_TRUE(got.starts_with("HTTP/1.1 201")) << got;
            }
            EXPECT_EQ(handled_.load(), before + 1);
        } else {
            auto closed = closed_after(fd, last_sent);
            ASSERT_TRUE(closed) << "still open after 20 s";
            EXPECT_GE(*closed, kBody) << ms(*closed);
            // The handler takes a request with its whole body, so an unfinished one must not reach
            // it.
            EXPECT_EQ(handled_.load(), before);
        }
        ::close(fd);
    }
}

// An answer can be held up in two places: by full socket buffers, or by HTTP/2 flow control while
// the socket itself is free.
TEST_F(HttpTimeoutsTest, ClientThatReadsNoAnswerIsClosedAtTheWriteLimit) {
    {
        SCOPED_TRACE("HTTP/1.1: the answer fills the socket buffers");
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The receive buffer has to be small before connecting, because the window offered to the
        // server follows from it. That is why this case builds its own socket.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sockaddr_in self{};
        socklen_t len = sizeof self;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
        const auto sent = Clock::now();
        ASSERT_TRUE(pw::testing::send_all(fd, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
        bool left = false;
        // Nothing is read in this loop, since reading would free buffer space and let the write go
        // on.
        while (!left && Clock::now() - sent < 20s) {
            left = server_side_left_established(port_, ntohs(self.sin_port));
            if (!left) std::this_thread::sleep_for(20ms);  // polling /proc
        }
        const auto at = Clock::now() - sent;
        ASSERT_TRUE(left) << "the server still holds the connection";
        EXPECT_GE(at, kWrite) << ms(at);
        // What was sent is less than the answer, and then the connection ends.
        pw::testing::set_recv_timeout(fd, 20);
        bool eof = false;
        auto got = pw::testing::recv_until_eof(fd, &eof);
        // Receiving the full size would mean the answer had been delivered instead of cut off.
        EXPECT_LT(got.size(), 32u * 1024 * 1024);
        ::close(fd);
    }
    {
        SCOPED_TRACE("HTTP/2: the client's stream window stays closed");
        int fd = connect();
        const auto sent = Clock::now();
        // With a window of 0 the server may send HEADERS but no DATA, so even the five bytes "got
        // 0" are held back and END_STREAM does not arrive.
        ASSERT_TRUE(pw::testing::send_all(fd, h2_open(0) + h2_request(1, "GET", "/a", true)));
        std::string pending;
        EXPECT_FALSE(h2_await_answer(fd, 1, pending)) << "the body cannot have come";
        const auto at = Clock::now() - sent;
        EXPECT_GE(at, kWrite) << ms(at);
        ::close(fd);
    }
    // Both requests were handled, so it was the sending of the answers that ran into the limit.
    EXPECT_EQ(handled_.load(), 2);
}

}  // namespace

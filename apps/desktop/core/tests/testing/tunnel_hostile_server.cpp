/*
 * Runs a scripted WebSocket endpoint on loopback so that tests can drive the client with arbitrary
 * bytes. An acceptor thread takes a socket, performs the upgrade and queues a connection object,
 * which the test collects and which is also kept in a second list until the server is destroyed. A
 * connection's reader thread parses client frames and publishes texts and flags under `mu_`,
 * waking waiters through `cv_`. Writes from the test and from the reader share `write_mu_`, which
 * also covers closing the descriptor. Threads poll with short timeouts so that a stop flag is
 * noticed, and shutdown joins a thread before closing the descriptor it polls.
 */
#include "testing/tunnel_hostile_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/base64.hpp"
#include "support/text.hpp"
#include "tunnel/tunnel_protocol.hpp"
#include "testing/loopback.hpp"

namespace pw::testing {

// The condition is tested before the deadline, so `done` runs at least once even with a zero
// limit, and once more after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
}

namespace {

// The WebSocket handshake proof: SHA-1 over the key followed by the protocol's fixed GUID. The raw
// 20 digest bytes are encoded, not their hex form, which gives 28 characters.
std::string accept_key(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Reads the upgrade request and answers 101; false when it is not one.
bool upgrade(int fd, std::string& target, std::map<std::string, std::string>& headers) {
    std::string head;
    // Both the deadline and the 64 KiB cap end the loop when no blank line arrives; the 50 ms poll
    // below lets the deadline be checked while the client is silent.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end || head.size() > 64 * 1024) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;  // one byte at a time: nothing after the head is taken
        if (::recv(fd, &c, 1, 0) != 1) return false;
        head += c;
    }
    auto line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // The target lies between the first and the last space: in "GET /ws/connect HTTP/1.1" these
    // are at 3 and 15, so 11 characters from 4 are taken. With a single space both positions are
    // equal and the request is refused.
    auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return false;
    target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (auto pos = line_end + 2; pos < head.size();) {
        auto e = head.find("\r\n", pos);
        // An empty line (`e == pos`) marks the end of the head.
        if (e == std::string::npos || e == pos) break;
        const std::string line = head.substr(pos, e - pos);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Names are lowered so that lookups such as the one for the key below work whatever
            // case the client used. A repeated header keeps its last value.
            headers[to_lower_ascii(line.substr(0, colon))] = value;
        }
        pos = e + 2;
    }
    auto key = headers.find("sec-websocket-key");
    if (key == headers.end()) return false;
    return send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept_key(key->second) + "\r\n\r\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

RawWsConnection::RawWsConnection(int fd, std::string t, std::map<std::string, std::string> h, int earlier_open)
    : target(std::move(t)), headers(std::move(h)), earlier_open_at_accept(earlier_open), fd_(fd) {
    // Started in the constructor body, when the mutexes, flags and queue the loop uses are already
    // initialised.
    reader_ = std::thread([this] { read_loop(); });
}

// Joins the reader through close(); destroying a thread that is still joinable would terminate the
// program.
RawWsConnection::~RawWsConnection() { close(); }

// Picks the shortest length form: below 126 in one byte, up to 65535 as 126 plus two bytes, else
// 127 plus eight, high byte first. A payload of 300 gives 126, 0x01, 0x2C. `first_byte` goes out
// unchecked, so reserved opcodes and broken fragment sequences are possible. Returns false once
// the socket is closed.
bool RawWsConnection::send_frame(std::uint8_t first_byte, std::string_view payload) {
    std::string header(1, static_cast<char>(first_byte));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        header += static_cast<char>(n);
    } else if (n <= 0xffff) {
        header += static_cast<char>(126);
        header += static_cast<char>(n >> 8);
        header += static_cast<char>(n & 0xff);
    } else {
        header += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) header += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    // One lock spans header and payload; otherwise a pong from the reader thread could land
    // between them and corrupt the stream.
    std::lock_guard w(write_mu_);
    if (fd_ < 0) return false;
    return send_all(fd_, header) && send_all(fd_, payload);
}

// No frame header is added, so a test can send half a frame or plain garbage; the lock keeps the
// bytes from mixing with a frame being written.
bool RawWsConnection::send_raw(std::string_view bytes) {
    std::lock_guard w(write_mu_);
    return fd_ >= 0 && send_all(fd_, bytes);
}

void RawWsConnection::send_connected(const std::string& public_url) {
    send_text(write_message(tunnel_message::Connected{"sub", public_url}));
}

void RawWsConnection::send_request(const std::string& id, const std::string& method, const std::string& path,
                                   const std::map<std::string, std::string>& h) {
    send_text(write_message(tunnel_message::Request{id, method, path, h, std::nullopt}));
}

// The reader samples the flag once per pass, so a pass already under way may still take one chunk
// of up to 64 KiB after this returns.
void RawWsConnection::set_reading(bool on) {
    std::lock_guard lk(mu_);
    reading_ = on;
}

void RawWsConnection::set_answer_control(bool on) {
    std::lock_guard lk(mu_);
    answer_control_ = on;
}

// Messages queued before the client went away can still be fetched afterwards. The end of the
// connection does not wake this wait, which then runs to its timeout.
std::optional<std::string> RawWsConnection::next_text(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !texts_.empty(); })) return std::nullopt;
    auto t = std::move(texts_.front());
    texts_.pop_front();
    return t;
}

// The flag is never cleared, so a close frame that came before the call counts too.
bool RawWsConnection::wait_close_frame(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return close_frame_; });
}

// Set only when the reader sees the client's end; a close() from this side that stops the reader
// first leaves it false.
bool RawWsConnection::wait_peer_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return peer_closed_; });
}

bool RawWsConnection::peer_closed() {
    std::lock_guard lk(mu_);
    return peer_closed_;
}

// Asks the socket directly with a zero timeout, so the answer does not depend on how far the
// reader has got. `write_mu_` keeps the descriptor from being closed during the poll.
bool RawWsConnection::peer_end_seen() {
    std::lock_guard w(write_mu_);
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Counts raw socket bytes, frame headers and masks included, even for frames not yet complete.
std::size_t RawWsConnection::bytes_read() {
    std::lock_guard lk(mu_);
    return bytes_read_;
}

// The reader is joined with no lock held, because it needs both mutexes to finish. The descriptor
// is closed only after that, so the loop cannot poll a number the system has given to another
// socket. A second call finds nothing left to do.
void RawWsConnection::close() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard w(write_mu_);
    close_locked();
}

// The caller holds `write_mu_`. The -1 is what the senders and peer_end_seen() test for.
void RawWsConnection::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawWsConnection::read_loop() {
    std::string buf;
    std::size_t off = 0;
    std::string message;  // a fragmented text message so far
    bool in_text = false;
    std::vector<char> chunk(64 * 1024);
    // The flag is copied and `mu_` released before send_frame() takes `write_mu_`; the class never
    // holds both, so their order cannot deadlock.
    auto answer = [this](std::uint8_t first, std::string_view payload) {
        bool on;
        {
            std::lock_guard lk(mu_);
            on = answer_control_;
        }
        if (on) send_frame(first, payload);
    };
    for (;;) {
        bool reading;
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
            reading = reading_;
        }
        // With reading off, POLLIN is left out: waiting data would otherwise wake the poll at once
        // on each pass. POLLRDHUP still reports the client's end.
        pollfd p{fd_, static_cast<short>(reading ? (POLLIN | POLLRDHUP) : POLLRDHUP), 0};
        if (::poll(&p, 1, 10) < 0) return;
        // While reading, a half-close alone is not yet the end: recv() first drains what the
        // client sent before it, then returns 0.
        bool ended = (p.revents & (POLLHUP | POLLERR)) != 0 || (!reading && (p.revents & POLLRDHUP));
        if (!ended && reading && (p.revents & (POLLIN | POLLRDHUP))) {
            auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                ended = true;
            } else {
                buf.append(chunk.data(), static_cast<std::size_t>(n));
                std::lock_guard lk(mu_);
                bytes_read_ += static_cast<std::size_t>(n);
            }
        }
        // Whole frames in the buffer.
        for (;;) {
            // Each `break` below leaves `off` on the frame's first byte, so an incomplete frame is
            // parsed again from its start when more bytes have come.
            const std::size_t avail = buf.size() - off;
            if (avail < 2) break;
            const auto* b = reinterpret_cast<const unsigned char*>(buf.data() + off);
            const bool fin = b[0] & 0x80;
            const int opcode = b[0] & 0x0f;
            const bool masked = b[1] & 0x80;
            std::uint64_t len = b[1] & 0x7f;
            std::size_t pos = 2;
            if (len == 126) {
                if (avail < 4) break;
                // Big-endian: bytes 0x01 0x2C make 300.
                len = (std::uint64_t{b[2]} << 8) | b[3];
                pos = 4;
            } else if (len == 127) {
                if (avail < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
                pos = 10;
            }
            unsigned char mask[4] = {0, 0, 0, 0};
            if (masked) {
                if (avail < pos + 4) break;
                std::memcpy(mask, b + pos, 4);
                pos += 4;
            }
            if (avail < pos + len) break;
            std::string payload(buf.data() + off + pos, len);
            // The four mask bytes repeat over the payload: byte 5 is XORed with `mask[1]`.
            if (masked)
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
            off += pos + len;
            // A continuation counts only inside a text message; other data frames are consumed and
            // dropped. Control frames between fragments leave `message` and `in_text` alone.
            if (opcode == 1 || (opcode == 0 && in_text)) {
                message += payload;
                in_text = !fin;
                if (fin) {
                    std::lock_guard lk(mu_);
                    texts_.push_back(std::move(message));
                    // A moved-from string has an unspecified value, so it is cleared before the
                    // next message is appended.
                    message.clear();
                    cv_.notify_all();
                }
            } else if (opcode == 8) {
                {
                    std::lock_guard lk(mu_);
                    close_frame_ = true;
                    cv_.notify_all();
                }
                // The first two payload bytes are the status code, echoed without the reason text;
                // an empty payload gives an empty answer. The loop goes on until the client ends
                // the connection.
                answer(0x88, payload.substr(0, 2));
            } else if (opcode == 9) {
                answer(0x8A, payload);
            }
        }
        // Consumed bytes are dropped cheaply when nothing is left over; otherwise the remainder is
        // moved only after more than 1 MiB was consumed, not after each frame.
        if (off > 0 && off == buf.size()) {
            buf.clear();
            off = 0;
        } else if (off > (1u << 20)) {
            buf.erase(0, off);
            off = 0;
        }
        // Handled after parsing, so whole frames already buffered are delivered first. The socket
        // is closed before the flag is set, so whoever wakes finds it closed.
        if (ended) {
            {
                std::lock_guard w(write_mu_);
                close_locked();
            }
            std::lock_guard lk(mu_);
            peer_closed_ = true;
            cv_.notify_all();
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------

HostileTunnelServer::HostileTunnelServer() {
    listen_fd_ = listen_loopback(Loopback::v4, 16);
    if (listen_fd_ < 0) throw std::runtime_error("hostile tunnel server: cannot listen");
    port_ = bound_port(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no connection can be added afterwards. The list is swapped out
// under the lock and closed outside it, since each close() waits for a reader thread. Pointers a
// test still holds stay valid but refer to closed connections.
HostileTunnelServer::~HostileTunnelServer() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::shared_ptr<RawWsConnection>> all;
    {
        std::lock_guard lk(mu_);
        all.swap(all_);
        pending_.clear();
    }
    for (auto& c : all) c->close();
}

std::string HostileTunnelServer::url() const { return "ws://localhost:" + std::to_string(port_); }

// Hands out a connection once, or null on timeout. Dropping the pointer does not close the socket,
// as `all_` holds another reference.
std::shared_ptr<RawWsConnection> HostileTunnelServer::wait_connection(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !pending_.empty(); })) return nullptr;
    auto c = pending_.front();
    pending_.pop_front();
    return c;
}

// Counted at the TCP accept, so connections whose upgrade fails are included.
int HostileTunnelServer::accepted() const {
    std::lock_guard lk(mu_);
    return accepted_;
}

// The upgrade runs on this thread, one at a time, so a client that sends nothing delays later ones
// by up to 5 seconds.
void HostileTunnelServer::accept_loop() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::vector<std::shared_ptr<RawWsConnection>> earlier;
        {
            std::lock_guard lk(mu_);
            ++accepted_;
            // Copied so that the sockets are queried without `mu_`: peer_end_seen() may have to
            // wait for a send in progress.
            earlier = all_;
        }
        // Taken before the upgrade is read, so an old connection that the client ends during the
        // handshake still counts as open.
        int earlier_open = 0;
        for (auto& c : earlier)
            if (!c->peer_end_seen()) ++earlier_open;
        std::string target;
        std::map<std::string, std::string> headers;
        if (!upgrade(fd, target, headers)) {
            ::close(fd);
            continue;
        }
        // From here the connection object owns the descriptor; before this point the loop closes
        // it itself.
        auto conn = std::make_shared<RawWsConnection>(fd, std::move(target), std::move(headers), earlier_open);
        std::lock_guard lk(mu_);
        pending_.push_back(conn);
        all_.push_back(conn);
        cv_.notify_all();
    }
}

}  // namespace pw::testing

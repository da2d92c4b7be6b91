/*
 * Answers HTTP requests on loopback with whatever bytes the test has set, and keeps the raw text
 * of what it received. The acceptor thread starts a worker per connection, which reads one
 * request, records it, sends the current answer and closes. `mu_` guards the answer, the recorded
 * requests and the stop flag, which the threads check between short polls.
 */
#include "testing/tunnel_raw_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/text.hpp"
#include "testing/loopback.hpp"

namespace pw::testing {

using namespace std::chrono_literals;

RawLocalTarget::RawLocalTarget() : answer_(ok_answer("ok")) {
    listen_fd_ = listen_loopback(Loopback::v4, 64);
    if (listen_fd_ < 0) throw std::runtime_error("raw local target: cannot listen");
    port_ = bound_port(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first because it alone adds to `workers_`; after that the list can be
// walked without a lock.
RawLocalTarget::~RawLocalTarget() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
}

// The length comes from the body, so "ok" gives 2, and "Connection: close" matches serve(), which
// ends the connection after one answer.
std::string RawLocalTarget::ok_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Applies to requests that finish arriving after this call, even on connections already open,
// because serve() copies the answer at the end.
void RawLocalTarget::set_answer(std::string bytes) {
    std::lock_guard lk(mu_);
    answer_ = std::move(bytes);
}

std::vector<std::string> RawLocalTarget::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

bool RawLocalTarget::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void RawLocalTarget::accept_loop() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Recording and answering happen however the loop ends, so a request cut short by a close, the 10
// second limit or the stop flag is stored as far as it came.
void RawLocalTarget::serve(int fd) {
    std::string got;
    std::size_t want = std::string::npos;  // head plus body, once the head is complete
    const auto end = std::chrono::steady_clock::now() + 10s;
    char buf[16 * 1024];
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lk(mu_);
            if (stop_) break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        // Until the head is complete `want` is npos, larger than any size, which keeps the loop
        // reading.
        if (want == std::string::npos) {
            auto head_end = got.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            std::size_t body = 0;
            const std::string lower = to_lower_ascii(got.substr(0, head_end));
            // The leading line break ties the match to the start of a header line; 17 is the
            // length of the search text, and stoul() skips the space after the colon.
            if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
                body = std::stoul(lower.substr(cl + 17));
            // With the blank line found at 40 and a length of 5, 49 bytes are awaited. Without the
            // header the body counts as empty.
            want = head_end + 4 + body;
        }
    }
    std::string answer;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(got);
        answer = answer_;
        cv_.notify_all();
    }
    // Sent from a copy with the lock released, so a slow client does not hold up other workers or
    // the test.
    send_all(fd, answer);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace pw::testing

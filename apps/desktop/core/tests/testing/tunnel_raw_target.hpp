#pragma once
// A raw local target for the tests: a TCP server on 127.0.0.1 that records the bytes of each
// request exactly as they arrive (head and Content-Length body) and answers every one with the
// same bytes, then closes the connection.
//
//   RawLocalTarget target;
//   target.set_answer(RawLocalTarget::ok_answer(std::string(16 << 20, 'x')));
//   ...
//   target.wait_requests(1);
//   EXPECT_TRUE(target.requests()[0].starts_with("GET /caf%C3%A9 HTTP/1.1\r\n"));
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pw::testing {

class RawLocalTarget {
public:
    RawLocalTarget();
    ~RawLocalTarget();
    RawLocalTarget(const RawLocalTarget&) = delete;
    RawLocalTarget& operator=(const RawLocalTarget&) = delete;

    std::uint16_t port() const { return port_; }
    // "HTTP/1.1 200 OK" with the body and its Content-Length.
    static std::string ok_answer(const std::string& body);
    void set_answer(std::string bytes);  // default: ok_answer("ok")

    std::vector<std::string> requests() const;  // each request's bytes, in order
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string answer_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
    std::thread acceptor_;
};

}  // namespace pw::testing

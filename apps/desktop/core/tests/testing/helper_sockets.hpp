#pragma once
// Loopback servers and child processes for the helper-daemon and system-setup tests.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback.hpp"

namespace pw::testing {

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_port();
// True when nothing listens on the port (127.0.0.1 and ::1) and it can be bound.
bool port_is_free(std::uint16_t port);
std::string random_bytes(std::size_t n);

// A listening server whose accepted connections each run `handler` on their own thread.
class TestServer {
public:
    using Handler = std::function<void(int fd)>;
    TestServer(Handler handler, Loopback family = Loopback::v4, std::uint16_t port = 0);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int accepted() const { return accepted_.load(); }

    // Echoes every byte until end of stream, then half-closes.
    static Handler echo();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    Handler handler_;
    std::thread accept_thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

// A child process with its standard error captured.
class Child {
public:
    // Starts `argv` with `env` added to the environment.
    static Child exec(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env = {});
    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Waits until the captured standard error holds `text` `count` times.
    bool wait_for(const std::string& text, int count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Exit status, or nullopt when it did not end in time (or died of a signal: -signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Everything read from standard error so far (drains what is readable now).
    std::string stderr_text();
    void signal(int sig);

private:
    Child() = default;
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    std::string err_;
};

// Holds an exclusive lock file for the tests that use the machine's real ports 80 and 443.
class RealPortsLock {
public:
    RealPortsLock();
    ~RealPortsLock();
    RealPortsLock(const RealPortsLock&) = delete;
    RealPortsLock& operator=(const RealPortsLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace pw::testing

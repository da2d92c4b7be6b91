/*
 * Gives socket and process tests real peers to work against. TestServer accepts on one thread and
 * hands each connection to a worker thread, while a process-wide set of open connections lets a
 * destructor wake workers blocked in a read. Child forks a program with its standard error on a
 * non-blocking pipe; its waiting methods all go through pump(), which moves pipe data into err_.
 * The port helpers probe by binding and connecting on loopback, and RealPortsLock makes processes
 * take turns through a lock file.
 */
#include "testing/helper_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <set>

extern char** environ;

namespace pw::testing {
namespace {

// Guards g_active, which accept threads, workers and destructors all touch.
std::mutex g_active_mu;
std::set<int> g_active;  // connection fds of all TestServers, so destructors can wake them

// Counts matches that don't overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or
// the search would never advance.
std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace

// Binding to port 0 lets the kernel choose. The socket is closed before returning, so the port is
// not reserved; 0 means failure.
std::uint16_t free_port() {
    int fd = loopback_socket(Loopback::v4);
    if (fd < 0 || !bind_loopback(fd, Loopback::v4, 0)) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    auto p = bound_port(fd);
    ::close(fd);
    return p;
}

bool port_is_free(std::uint16_t port) {
    for (auto fam : {Loopback::v4, Loopback::v6}) {
        int c = connect_loopback(port, fam);
        if (c >= 0) {
            ::close(c);
            return false;
        }
    }
    int fd = listen_loopback(Loopback::v4, 1, port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(std::random_device{}());
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

TestServer::TestServer(Handler handler, Loopback family, std::uint16_t port) : handler_(std::move(handler)) {
    fd_ = listen_loopback(family, 128, port);
    // Without a listening socket no thread starts, ok() is false and the destructor returns at
    // once.
    if (fd_ < 0) return;
    port_ = bound_port(fd_);
    accept_thread_ = std::thread([this] {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Checked before the result of accept4, because the destructor's shutdown is what
            // wakes this call; a connection that slipped in is closed unserved.
            if (stop_.load()) {
                if (c >= 0) ::close(c);
                return;
            }
            if (c < 0) {
                // These two concern one call or one connection, so accepting goes on. Any other
                // error ends the thread.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ++accepted_;
            set_recv_timeout(c, 20);
            {
                // Registered before the worker exists, so once the accept thread is joined the
                // destructor finds every connection still being served.
                std::lock_guard lk(g_active_mu);
                g_active.insert(c);
            }
            std::lock_guard lk(mu_);
            workers_.emplace_back([this, c] {
                handler_(c);
                {
                    // Erased before the close: afterwards the number may belong to another file,
                    // and a destructor would shut that down.
                    std::lock_guard lk2(g_active_mu);
                    g_active.erase(c);
                }
                ::close(c);
            });
        }
    });
}

TestServer::~TestServer() {
    if (fd_ < 0) return;
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    // Once this thread has ended, no worker can be added, so the swap below takes them all.
    accept_thread_.join();
    ::close(fd_);
    std::vector<std::thread> ws;
    {
        std::lock_guard lk(mu_);
        ws.swap(workers_);
    }
    {
        std::lock_guard lk(g_active_mu);
        for (int c : g_active) ::shutdown(c, SHUT_RDWR);
    }
    // Joined with no lock held, since each worker needs g_active_mu to finish.
    for (auto& t : ws) t.join();
}

TestServer::Handler TestServer::echo() {
    return [](int fd) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!send_all(fd, std::string(buf, static_cast<std::size_t>(n)))) break;
        }
        ::shutdown(fd, SHUT_WR);
    };
}

Child Child::exec(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    Child c;
    int p[2];
    // Both ends close on exec. The copy dup2 puts on descriptor 2 does not carry the flag, so the
    // program keeps just that one.
    if (::pipe2(p, O_CLOEXEC) != 0) return c;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Arguments and environment are built before the fork, leaving the child only simple system
    // calls. An inherited "A=1" is dropped when `env` names A, so no variable appears twice.
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        bool replaced = false;
        for (auto& [k, v] : env)
            if (kv.starts_with(k + "=")) replaced = true;
        if (!replaced) env_text.push_back(kv);
    }
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 2);
        // A blocked signal mask survives exec; cleared, the program can receive the signals a test
        // sends.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(p[1]);
    c.pid_ = pid;
    c.err_fd_ = p[0];
    ::fcntl(c.err_fd_, F_SETFL, ::fcntl(c.err_fd_, F_GETFL) | O_NONBLOCK);
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), err_fd_(o.err_fd_), reaped_(o.reaped_), err_(std::move(o.err_)) {
    // The moved-from object must neither kill the process nor close the pipe.
    o.pid_ = -1;
    o.err_fd_ = -1;
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::pump(int timeout_ms) {
    if (err_fd_ < 0) {
        // Sleeping in place of poll keeps the waiting loops from spinning once the pipe is closed.
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    pollfd pfd{err_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n > 0) {
            err_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Zero is end of file. A negative result, normally an empty pipe, leaves the descriptor
        // open for the next call.
        if (n == 0) {
            ::close(err_fd_);
            err_fd_ = -1;
        }
        return;
    }
}

bool Child::wait_for(const std::string& text, int count, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (count_of(err_, text) < static_cast<std::size_t>(count)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (err_fd_ < 0 && reaped_) return false;
        pump(50);
        if (err_fd_ < 0) {
            // Pipe closed: nothing more will come.
            return count_of(err_, text) >= static_cast<std::size_t>(count);
        }
    }
    return true;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Collects what the process wrote just before it ended. Exit status 3 then gives 3,
            // and death by SIGKILL gives -9.
            pump(0);
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            if (WIFSIGNALED(st)) return -WTERMSIG(st);
            return std::nullopt;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Paces the loop and also empties the pipe, so a talkative child cannot block on a full
        // one.
        pump(20);
    }
}

std::string Child::stderr_text() {
    pump(0);
    return err_;
}

void Child::signal(int sig) {
    // After reaping, the number may belong to another process.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

RealPortsLock::RealPortsLock() {
    fd_ = ::open("/tmp/pondwisp-tests-real-ports.lock", O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Blocks until the current holder closes its descriptor or ends.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

RealPortsLock::~RealPortsLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pw::testing

#pragma once
// pondwisp-helper: forwards loopback ports byte for byte with blocking sockets and threads.
// Header-only so the tests can run the daemon with their own ports in a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace pondwisp_helper {

struct PortPair {
    std::uint16_t listen_port;
    std::uint16_t target_port;
};

struct DaemonConfig {
    PortPair secondary{80, 8080};  // served on its own thread
    PortPair primary{443, 8443};   // served on the main thread; the process ends with it
    int recv_timeout_s = 300;
    int send_timeout_s = 30;
    std::chrono::milliseconds accept_backoff{100};  // pause after an out-of-resources accept error
};

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

enum class ListenerEnd { stopped, spawn_failed };

inline void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

inline void print_spawn_failure(const std::system_error& e) {
    print_line("failed to spawn thread: " + std::string(e.code().message()));
}

inline void set_connection_options(int fd, const DaemonConfig& cfg) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval rcv{cfg.recv_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    timeval snd{cfg.send_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

// Copies until end of stream or an error, half-closes the writing side, closes both handles.
inline void copy_one_way(int rd, int wr) {
    std::array<char, 65536> buf{};
    bool open = true;
    while (open) {
        ssize_t n = ::recv(rd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t off = 0;
        auto len = static_cast<std::size_t>(n);
        while (off < len) {
            ssize_t w = ::send(wr, buf.data() + off, len - off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                open = false;
                break;
            }
            off += static_cast<std::size_t>(w);
        }
    }
    ::shutdown(wr, SHUT_WR);
    ::close(rd);
    ::close(wr);
}

// 127.0.0.1 first, then ::1; -1 when neither accepts.
inline int connect_upstream(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
    }
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

inline void forward_connection(int client, std::uint16_t target_port, DaemonConfig cfg) {
    set_connection_options(client, cfg);
    int upstream = connect_upstream(target_port);
    if (upstream < 0) {
        ::close(client);
        return;
    }
    set_connection_options(upstream, cfg);
    int client_dup = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    if (client_dup < 0) {
        ::close(client);
        ::close(upstream);
        return;
    }
    int upstream_dup = ::fcntl(upstream, F_DUPFD_CLOEXEC, 0);
    if (upstream_dup < 0) {
        ::close(client_dup);
        ::close(client);
        ::close(upstream);
        return;
    }
    std::thread a;
    try {
        a = std::thread(copy_one_way, client_dup, upstream);
    } catch (const std::system_error& e) {
        print_spawn_failure(e);
        for (int fd : {client_dup, upstream, upstream_dup, client}) ::close(fd);
        return;
    }
    std::thread b;
    try {
        b = std::thread(copy_one_way, upstream_dup, client);
    } catch (const std::system_error& e) {
        print_spawn_failure(e);
        // Wake thread A (it reads the same client socket) so the connection ends.
        ::shutdown(client, SHUT_RDWR);
        ::close(upstream_dup);
        ::close(client);
        a.join();
        return;
    }
    a.join();
    b.join();
}

inline bool is_resource_error(int e) {
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Serves one listen port until its bind fails or `running` is false after an accept returns.
inline ListenerEnd run_forwarder(RunningFlag running, std::uint16_t listen_port, std::uint16_t target_port,
                                 const DaemonConfig& cfg) {
    std::string addr = "127.0.0.1:" + std::to_string(listen_port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        print_line("Failed to bind port " + std::to_string(listen_port) + ": " + std::strerror(errno));
        return ListenerEnd::stopped;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        print_line("Failed to bind port " + std::to_string(listen_port) + ": " + std::strerror(e));
        return ListenerEnd::stopped;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    print_line("Listening on " + addr + " -> forwarding to " + std::to_string(target_port));

    for (;;) {
        int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        int err = errno;
        if (!running->load()) {
            if (conn >= 0) ::close(conn);
            ::close(fd);
            return ListenerEnd::stopped;
        }
        if (conn < 0) {
            print_line("Accept error on port " + std::to_string(listen_port) + ": " + std::strerror(err));
            if (is_resource_error(err)) std::this_thread::sleep_for(cfg.accept_backoff);
            continue;
        }
        try {
            std::thread(forward_connection, conn, target_port, cfg).detach();
        } catch (const std::system_error& e) {
            print_spawn_failure(e);
            ::close(conn);
            ::close(fd);
            return ListenerEnd::spawn_failed;
        }
    }
}

// SIGINT is blocked in every thread and taken by a thread waiting in sigwait, which only
// clears `running`. Must run before any other thread exists so they inherit the mask.
inline void install_interrupt_handler(const RunningFlag& running) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread([running, set] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) == 0 && sig == SIGINT) running->store(false);
            }
        }).detach();
    } catch (const std::system_error&) {
        // SIGINT stays blocked; only other signals stop the daemon.
    }
}

// Each forwarded connection holds four descriptors for as long as its client keeps it, and a
// daemon's soft limit may be as low as 256: the soft limit goes up to the hard one.
inline void raise_open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // (A system may refuse an unlimited hard limit as the soft one: then a large finite one.)
    for (rlim_t want : {rl.rlim_max, rlim_t{65536}, rlim_t{10240}}) {
        if (want <= rl.rlim_cur || want > rl.rlim_max) continue;
        rlimit raised{want, rl.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
}

// Returns the exit status; the caller ends the process without joining the detached threads.
inline int run_daemon(const DaemonConfig& cfg) {
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    print_line("Zolva helper daemon starting...");
    for (const PortPair& p : {cfg.secondary, cfg.primary})
        print_line("  Port " + std::to_string(p.listen_port) + " -> " + std::to_string(p.target_port));

    auto running = std::make_shared<std::atomic<bool>>(true);
    install_interrupt_handler(running);

    try {
        std::thread([running, cfg] {
            run_forwarder(running, cfg.secondary.listen_port, cfg.secondary.target_port, cfg);
        }).detach();
    } catch (const std::system_error& e) {
        print_spawn_failure(e);
        return 1;
    }
    if (run_forwarder(running, cfg.primary.listen_port, cfg.primary.target_port, cfg) == ListenerEnd::spawn_failed)
        return 1;
    print_line("Zolva helper daemon stopped.");
    return 0;
}

}  // namespace pondwisp_helper

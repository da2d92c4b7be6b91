/*
 * Starts external programs and collects what they print. Both public entry points go through
 * spawn, which resolves the name with find_program, sets up the child's descriptors, signals and
 * environment, and hands back a pid. run_process reads both output pipes until they end or the
 * time limit passes, then reaps the child and turns its wait status into a ProcessOutput.
 * spawn_detached sends output to /dev/null and leaves the reaping to a thread. The tools directory
 * is state shared by the whole process, so it is read and written under a mutex.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pw {
namespace {

std::mutex g_tools_mu;
std::optional<std::filesystem::path> g_tools_dir;

// stat follows symbolic links, so a link to an executable counts. The regular-file test is needed
// because access with X_OK also succeeds on a searchable directory.
bool is_executable_file(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Why a program could not be found: a path is asked of the system, a bare name was not found.
int not_found_errno(const std::string& name) {
    if (name.empty() || name.find('/') == std::string::npos) return ENOENT;
    if (::access(name.c_str(), X_OK) != 0) return errno;
    return EACCES;  // there and executable, but not a regular file
}

// Copies the parent's environment without the variables that opts overrides, then appends the
// overrides, so an overridden name does not also appear with its inherited value. Matching
// includes the "=": an override of PATH leaves a variable such as PATH_INFO alone.
std::vector<std::string> build_env(const ProcessOptions& opts) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
        for (auto& [k, v] : opts.extra_env)
            if (kv.starts_with(k + "=")) replaced = true;
        if (!replaced) env.emplace_back(kv);
    }
    for (auto& [k, v] : opts.extra_env) env.push_back(k + "=" + v);
    return env;
}

// A started child. Whoever receives it must reap pid and close both read ends; the descriptors are
// -1 when output is not captured.
struct Spawned {
    pid_t pid;
    int out_fd;
    int err_fd;
};

Result<Spawned> spawn(const std::vector<std::string>& argv, const ProcessOptions& opts, bool capture) {
    if (argv.empty()) return fail("no program given");
    auto path = find_program(argv[0]);
    if (!path) return fail(os_error_text(not_found_errno(argv[0])));

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps these pipe ends out of other programs started at the same moment, which
    // would otherwise hold a write end open and delay the end of output. The -1 initial values let
    // the error path close just what was opened.
    if (capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        int e = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        return fail(os_error_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
        // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
        // original pipe ends close.
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the signal mask are inherited through exec. Resetting both lets the
    // child react to SIGPIPE, SIGINT and SIGTERM whatever this process has set.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A session of its own separates a detached program from this one's controlling terminal and
    // process group.
    if (!capture) flags |= POSIX_SPAWN_SETSID;
    // A run with a time limit gets a process group of its own, so the limit ends it whole.
    if (capture && opts.time_limit) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's pid, which is what lets run_process
        // signal the negated pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    auto env = build_env(opts);
    std::vector<char*> cenv;
    // These pointers refer to the strings in env, so env must stay unchanged and alive until
    // posix_spawn returns.
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent's write ends must be closed, or the read ends would never report end of file and
    // run_process would wait forever.
    if (capture) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
    }
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        if (capture) {
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
        }
        return fail(os_error_text(rc));
    }
    return Spawned{pid, out_pipe[0], err_pipe[0]};
}

// Fills in the end state from a waitpid status and moves the output out of the caller's object,
// which must not be used afterwards.
Result<ProcessOutput> finish_output(ProcessOutput& out, int status) {
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.exit_code = -1;
        out.term_signal = WTERMSIG(status);
    }
    return std::move(out);
}

}  // namespace

void set_tools_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lk(g_tools_mu);
    g_tools_dir = std::move(dir);
}

std::optional<std::filesystem::path> tools_dir() {
    std::lock_guard lk(g_tools_mu);
    return g_tools_dir;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    if (auto dir = tools_dir()) {
        auto p = *dir / name;
        if (is_executable_file(p)) return p;
    }
    const char* path_env = std::getenv("PATH");
    std::string_view rest = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = rest.find(':');
        std::string_view d = rest.substr(0, colon);
        // An empty PATH entry is skipped, not taken as the current directory: "/a::/b" tries /a
        // and then /b.
        if (!d.empty()) {
            auto p = std::filesystem::path(d) / name;
            if (is_executable_file(p)) return p;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    auto sp = spawn(argv, opts, true);
    if (!sp) return std::unexpected(sp.error());
    ProcessOutput out;
    pollfd fds[2] = {{sp->out_fd, POLLIN, 0}, {sp->err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
    int open_count = 2;
    char buf[16384];
    using clock = std::chrono::steady_clock;
    auto deadline = opts.time_limit ? std::optional(clock::now() + *opts.time_limit) : std::nullopt;
    bool timed_out = false;
    // Both pipes are polled together because a child blocked on one full pipe would never finish
    // the other.
    while (open_count > 0) {
        int wait_ms = -1;
        if (deadline) {
            // Rounding up keeps a remainder such as 0.3 ms from becoming a zero wait that spins.
            // The cap of 60,000 ms keeps the value within an int, and the loop recomputes what is
            // left after each wake-up.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        int n = ::poll(fds, 2, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors are read too, since that read is what reports the end of the
            // pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so a finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // Retries waitpid after an interruption. With WNOHANG it returns 0 while the child is still
    // running.
    auto reap = [&](int flags) {
        pid_t r;
        while ((r = ::waitpid(sp->pid, &status, flags)) < 0 && errno == EINTR) {
        }
        return r;
    };
    while (deadline && !timed_out) {
        // The output has ended, but the program may still run past the limit.
        pid_t r = reap(WNOHANG);
        if (r < 0) return fail(os_error_text(errno));
        if (r > 0) return finish_output(out, status);
        if (clock::now() >= *deadline) timed_out = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child has not been reaped on this path, so its pid, and with it the group id, cannot
    // have been reused when the signal is sent.
    if (timed_out) {
        ::kill(-sp->pid, SIGKILL);
        reap(0);
        return fail(argv[0] + ": timed out after " + std::to_string(opts.time_limit->count()) + " ms");
    }
    if (reap(0) < 0) return fail(os_error_text(errno));
    return finish_output(out, status);
}

Result<void> spawn_detached(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    auto sp = spawn(argv, opts, false);
    if (!sp) return std::unexpected(sp.error());
    pid_t pid = sp->pid;
    // Waiting on a thread keeps the finished child from staying a zombie without blocking the
    // caller. The thread captures the pid by value, as it outlives this call.
    std::thread([pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace pw

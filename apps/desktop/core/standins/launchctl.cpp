// launchctl for Linux: `load` and `unload` of a launch-daemon property list.
//
// load starts a detached supervisor that runs the program named by ProgramArguments, with
// standard output and error appended to StandardOutPath and StandardErrorPath, and, with
// KeepAlive, starts it again a second after it ends. unload stops the supervisor and the
// program. A supervisor holds a lock file named by the label in the state directory
// (PONDWISP_LAUNCHCTL_DIR, else /run/pondwisp-launchctl), so "loaded" survives nothing stale.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// What load and supervise use of a property list. The defaults stand for absent keys: with neither
// RunAtLoad nor KeepAlive set, the supervisor runs without starting a program.
struct Job {
    std::string label;
    std::vector<std::string> program_arguments;
    std::string stdout_path;
    std::string stderr_path;
    bool run_at_load = false;
    bool keep_alive = false;
};

// Returns 1 so that callers can pass it on as the exit code.
int fail_with(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

std::string xml_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        auto semi = s.find(';', i);
        // An "&" with no semicolon after it is kept as plain text.
        if (semi == std::string_view::npos) {
            out += s[i];
            continue;
        }
        auto ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            // "&#x41;" is read in base 16 and "&#65;" in base 10; both give 65, the letter A. A
            // value outside 1 to 127 adds nothing to the output.
            long v = ent[1] == 'x' ? std::strtol(std::string(ent.substr(2)).c_str(), nullptr, 16)
                                   : std::strtol(std::string(ent.substr(1)).c_str(), nullptr, 10);
            if (v > 0 && v < 0x80) out += static_cast<char>(v);
        } else {
            // An unknown entity is copied whole, with its "&" and ";".
            out += s.substr(i, semi - i + 1);
        }
        // Stops on the semicolon; the loop's increment steps past it.
        i = semi;
    }
    return out;
}

// A small reader for the XML property lists this project writes: one top-level dict of
// strings, booleans and arrays of strings.
class PlistReader {
public:
    explicit PlistReader(std::string text) : t_(std::move(text)) {}

    // Makes one forward pass, with pos_ marking the next unread character. Whatever stands before
    // the first <dict>, such as the XML declaration, is skipped. On failure it returns none with
    // the reason in error.
    std::optional<Job> read(std::string& error) {
        auto dict = t_.find("<dict>");
        if (dict == std::string::npos) {
            error = "no <dict> in property list";
            return std::nullopt;
        }
        // 6 is the length of "<dict>".
        pos_ = dict + 6;
        Job job;
        for (;;) {
            skip_space();
            if (take("</dict>")) break;
            if (!take("<key>")) {
                error = "expected <key>";
                return std::nullopt;
            }
            auto key = text_until("</key>");
            if (!key) {
                error = "unterminated <key>";
                return std::nullopt;
            }
            skip_space();
            if (take("<true/>")) {
                if (*key == "RunAtLoad") job.run_at_load = true;
                if (*key == "KeepAlive") job.keep_alive = true;
            } else if (take("<false/>")) {
            } else if (take("<string>")) {
                auto v = text_until("</string>");
                if (!v) {
                    error = "unterminated <string>";
                    return std::nullopt;
                }
                if (*key == "Label") job.label = *v;
                if (*key == "StandardOutPath") job.stdout_path = *v;
                if (*key == "StandardErrorPath") job.stderr_path = *v;
                // Program fills in only while there are no arguments, and ProgramArguments
                // overwrites the list, so the array wins whichever of the two keys comes first.
                if (*key == "Program" && job.program_arguments.empty()) job.program_arguments.push_back(*v);
            } else if (take("<array>")) {
                std::vector<std::string> items;
                for (;;) {
                    skip_space();
                    if (take("</array>")) break;
                    if (!take("<string>")) {
                        error = "only strings are read inside <array>";
                        return std::nullopt;
                    }
                    auto v = text_until("</string>");
                    if (!v) {
                        error = "unterminated <string>";
                        return std::nullopt;
                    }
                    items.push_back(*v);
                }
                if (*key == "ProgramArguments") job.program_arguments = items;
            } else if (take("<integer>")) {
                // Numbers are stepped over without being used, so a list that contains them still
                // loads.
                if (!text_until("</integer>")) {
                    error = "unterminated <integer>";
                    return std::nullopt;
                }
            } else {
                // A nested <dict> ends up here, for example as the value of KeepAlive. Reading
                // stops because the end of an unknown value cannot be found.
                error = "unsupported value for key " + *key;
                return std::nullopt;
            }
        }
        return job;
    }

private:
    void skip_space() {
        while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    }
    // Moves on only after a match, so a failed try leaves the position for the next one. pos_
    // therefore stays within the text, and at its end compare reports a mismatch.
    bool take(std::string_view s) {
        if (t_.compare(pos_, s.size(), s) != 0) return false;
        pos_ += s.size();
        return true;
    }
    std::optional<std::string> text_until(std::string_view end) {
        auto e = t_.find(end, pos_);
        if (e == std::string::npos) return std::nullopt;
        // Unescaped after the end tag was found, so an escaped "&lt;" in the text cannot be taken
        // for a tag.
        auto v = xml_unescape(std::string_view(t_).substr(pos_, e - pos_));
        pos_ = e + end.size();
        return v;
    }

    std::string t_;
    std::size_t pos_ = 0;
};

// The label becomes part of file names in the state directory, so it may hold no slash and not
// begin with a dot. The limit of 200 leaves room for the longest suffix, ".pid.tmp", within the
// 255 bytes Linux allows for a name.
bool valid_label(const std::string& l) {
    if (l.empty() || l[0] == '.' || l.size() > 200) return false;
    for (char c : l)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

std::optional<Job> load_plist(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string why;
    auto job = PlistReader(ss.str()).read(why);
    if (!job) {
        error = path + ": invalid property list: " + why;
        return std::nullopt;
    }
    if (!valid_label(job->label)) {
        error = path + ": missing or unusable Label";
        return std::nullopt;
    }
    return job;
}

// The private state directory (created 0700; an existing one must be ours and no link).
std::optional<std::string> state_dir(std::string& error) {
    const char* env = std::getenv("PONDWISP_LAUNCHCTL_DIR");
    // An empty variable counts as unset.
    std::string dir = env && *env ? env : "/run/pondwisp-launchctl";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link is refused even if it leads to a
    // directory. The mask refuses permissions for group and others: 0750 & 0077 is 0050, not zero.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0077) != 0) {
        error = dir + ": not a private directory of this user";
        return std::nullopt;
    }
    return dir;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left into ts when a signal interrupts it, so the next round sleeps
    // just the rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Opens a log file for appending: never through a link, never one of another user.
int open_log(const std::string& path) {
    if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat st{};
    // Checks the opened descriptor and not the path, so the file that is checked is the one that
    // gets written.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        ::close(fd);
        fd = -1;
    }
    // The program still starts when its log cannot be used; that output is then discarded.
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// Opens the logs anew at each start, so a restarted program writes to the file now at that path.
// Returns -1 if fork fails, which supervise treats as no running program.
pid_t start_program(const Job& job) {
    int out = open_log(job.stdout_path);
    int err = open_log(job.stderr_path);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The signal mask survives fork and exec. Without this reset the program would inherit the
        // supervisor's blocked SIGTERM and not react to the one sent at unload.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The opened descriptors are close-on-exec, but their dup2 copies on 0, 1 and 2 are not,
        // so the program keeps just those three.
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        // The pointers refer to the strings in job, which live on until exec replaces the process.
        for (auto& a : job.program_arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when exec failed. Descriptor 2 is the error log by now, so the message
        // lands there; 127 is the shell's code for a command that was not found.
        std::fprintf(stderr, "launchctl: %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return pid;
}

// Runs in the detached supervisor until SIGTERM (unload).
[[noreturn]] void supervise(const Job& job, const std::string& pid_file) {
    // Blocked signals stay pending until sigtimedwait collects them. They are blocked before the
    // program starts, so the SIGCHLD of one that ends at once is not lost.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    {
        std::string tmp = pid_file + ".tmp";
        // The temporary stream closes at the end of this statement, so the pid is on file before
        // the rename puts it in place. A reader of the pid file then sees a complete number.
        std::ofstream(tmp) << ::getpid() << "\n";
        ::rename(tmp.c_str(), pid_file.c_str());
    }
    pid_t child = -1;
    if (job.run_at_load || job.keep_alive) child = start_program(job);
    // Set while a restart is pending and empty otherwise, so repeated wake-ups do not push the
    // restart back.
    std::optional<timespec> restart_at;
    for (;;) {
        // Wakes at least once a second, because no signal announces that a restart is due.
        timespec wait{1, 0};
        siginfo_t info{};
        int sig = ::sigtimedwait(&set, &info, &wait);
        if (sig == SIGCHLD || sig < 0) {
            int st;
            pid_t r;
            // Several ended children can be reported by a single SIGCHLD, so this collects until
            // none is left.
            while ((r = ::waitpid(-1, &st, WNOHANG)) > 0)
                if (r == child) child = -1;
            if (child < 0 && job.keep_alive && !restart_at) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                // Monotonic time is not moved by clock changes. A program that ends at 10.4 s is
                // due again at 11.4 s, which keeps one that fails at once from being restarted in
                // a tight loop.
                restart_at = timespec{now.tv_sec + 1, now.tv_nsec};
            }
            if (restart_at) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec > restart_at->tv_sec ||
                    (now.tv_sec == restart_at->tv_sec && now.tv_nsec >= restart_at->tv_nsec)) {
                    restart_at.reset();
                    // If this start fails, child is -1 and restart_at is empty, so the next
                    // wake-up plans another try.
                    child = start_program(job);
                }
            }
            continue;
        }
        // Unload (or an interrupt): stop the program, then end.
        if (child > 0) {
            ::kill(child, SIGTERM);
            // Gives the program 100 * 50 ms = 5 s to end by itself before SIGKILL.
            for (int i = 0; i < 100; ++i) {
                int st;
                if (::waitpid(child, &st, WNOHANG) == child) {
                    child = -1;
                    break;
                }
                sleep_ms(50);
            }
            if (child > 0) {
                ::kill(child, SIGKILL);
                int st;
                ::waitpid(child, &st, 0);
            }
        }
        ::unlink(pid_file.c_str());
        ::_exit(0);
    }
}

int load(const std::string& plist) {
    std::string error;
    auto job = load_plist(plist, error);
    if (!job) return fail_with(error);
    // start_program needs at least one argument, as argv[0] names the program to run.
    if (job->program_arguments.empty()) return fail_with(plist + ": no ProgramArguments");
    auto dir = state_dir(error);
    if (!dir) return fail_with(error);
    std::string lock_path = *dir + "/" + job->label + ".lock";
    // The lock belongs to the open file, which forked processes share. The supervisor thus keeps
    // it after this process closes its own descriptor.
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return fail_with(lock_path + ": " + std::strerror(errno));
    // A held lock means that a supervisor is alive. Loading again is reported but counts as
    // success.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "%s: service already loaded\n", plist.c_str());
        return 0;
    }
    // Output still buffered at the fork would be copied into the child and could be written twice.
    std::fflush(nullptr);
    pid_t first = ::fork();
    if (first < 0) return fail_with(std::string("fork: ") + std::strerror(errno));
    if (first == 0) {
        ::setsid();
        // The middle process exits at once, so the supervisor is not a child of the caller and,
        // not being a session leader, does not gain a controlling terminal.
        if (::fork() != 0) ::_exit(0);
        // The supervisor: no inherited descriptor but the lock, so the caller's pipes close.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // With the lock moved to 3, everything from 4 up can be closed in one call. The copy made
        // by dup2 lacks the close-on-exec flag, which is why it is set next.
        if (lock != 3) ::dup2(lock, 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);  // the program must not hold the lock
        ::close_range(4, ~0U, 0);
        ::chdir("/");
        supervise(*job, *dir + "/" + job->label + ".pid");
    }
    int st;
    ::waitpid(first, &st, 0);
    ::close(lock);
    return 0;
}

// Uses the property list just for its label, which names the lock and pid files. The lock file
// itself is left in place.
int unload(const std::string& plist) {
    std::string error;
    auto job = load_plist(plist, error);
    if (!job) return fail_with(error);
    auto dir = state_dir(error);
    if (!dir) return fail_with(error);
    std::string lock_path = *dir + "/" + job->label + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // No lock file, or a lock that can be taken, means that no supervisor is running. O_CREAT is
    // left out above so that asking does not create the file.
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        if (lock >= 0) ::close(lock);
        return fail_with("Could not find specified service");
    }
    pid_t pid = 0;
    std::ifstream(*dir + "/" + job->label + ".pid") >> pid;
    // pid stays 0 if the file cannot be read, and kill with 0 would signal this process's own
    // group; 1 is the init process.
    if (pid > 1) ::kill(pid, SIGTERM);
    // Loaded until the supervisor has let go of the lock.
    for (int i = 0; i < 200; ++i) {
        // Tries for up to 200 * 50 ms = 10 s, longer than the 5 s the supervisor may give its
        // program. The supervisor removes its pid file before its exit frees the lock, so it
        // cannot delete the one a following load writes.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            ::close(lock);
            return 0;
        }
        sleep_ms(50);
    }
    ::close(lock);
    return fail_with(plist + ": the service did not stop");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // "-w" (write the disabled flag) changes nothing here.
    std::erase(args, std::string("-w"));
    // Takes one property list per call; several lists or other flags give the usage text and exit
    // code 1.
    if (args.size() == 2 && args[0] == "load") return load(args[1]);
    if (args.size() == 2 && args[0] == "unload") return unload(args[1]);
    return fail_with("usage: launchctl load|unload <property-list>");
}

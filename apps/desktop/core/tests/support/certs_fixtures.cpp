/*
 * Helpers for tests that work on real files and check log output. A temporary directory lives as
 * long as its object, small functions read, write, date and inspect files in it, and a snapshot
 * turns a whole tree into a map that can be compared before and after an operation. The log
 * capture hooks a sink into a named logger for its own lifetime and keeps each message as a level
 * word followed by the text.
 */
#include "testing/certs_fixtures.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log.hpp"

namespace fs = std::filesystem;

namespace pw::testing {

CertsTempDir::CertsTempDir() {
    // A writable array, because mkdtemp() replaces the X characters in place with the name it
    // picked.
    char tmpl[] = "/tmp/pw-certs-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

CertsTempDir::~CertsTempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Uses lstat(), so a symbolic link reports its own mode, not its target's. The mask keeps the
// setuid, setgid and sticky bits; a missing path gives 0.
unsigned file_mode(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A negative offset makes the file older: -60 dates it one minute back. The access time is set to
// now.
void set_mtime_offset(const fs::path& p, long long offset_seconds) {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    times[1].tv_sec += offset_seconds;
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// Modes are written in decimal, so a file with mode 0644 that holds "hi" becomes "file:420:hi". A
// missing root gives an empty map.
std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        auto st = it->symlink_status();
        if (fs::is_symlink(st)) out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "dir:" + std::to_string(file_mode(it->path()));
        else out[rel] = "file:" + std::to_string(file_mode(it->path())) + ":" + slurp(it->path());
    }
    return out;
}

// The base class calls sink_it_() with its mutex held, so that method must not lock it again;
// get() and reset() are called from outside and take it themselves.
struct CapturedLog::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string level;
        switch (msg.level) {
            case spdlog::level::err: level = "ERROR"; break;
            case spdlog::level::warn: level = "WARN"; break;
            case spdlog::level::info: level = "INFO"; break;
            case spdlog::level::debug: level = "DEBUG"; break;
            default: level = "OTHER"; break;
        }
        // The payload is a view that is valid only during the call, so its text is copied.
        lines.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
    std::vector<std::string> get() {
        std::lock_guard lk(mutex_);
        return lines;
    }
    void reset() {
        std::lock_guard lk(mutex_);
        lines.clear();
    }
};

CapturedLog::CapturedLog(std::string_view target) : sink_(std::make_shared<Sink>()), target_(target) {
    auto& lg = pw::logger(target);
    lg.sinks().push_back(sink_);
    // Lowers the threshold so that debug messages reach the sink.
    lg.set_level(spdlog::level::debug);
}

CapturedLog::~CapturedLog() {
    auto& sinks = pw::logger(target_).sinks();
    // Removes this object's sink by pointer and leaves the logger's other sinks in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> CapturedLog::lines() const {
    return sink_->get();
}

// Compares whole lines including the level, such as "WARN disk full"; a part of a message does not
// match.
bool CapturedLog::has(std::string_view line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
}

void CapturedLog::clear() {
    sink_->reset();
}

}  // namespace pw::testing

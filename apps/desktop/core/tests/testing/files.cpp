/*
 * Small file helpers for tests: whole-file reading and writing, modes, modification times, and a
 * snapshot of a directory tree as a map that can be compared with a later one.
 */
#include "testing/files.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>


namespace fs = std::filesystem;

namespace pw::testing {

// A file that cannot be opened gives an empty string, the same as an empty file.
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

// lstat describes a link itself, not its target. The mask keeps the permission, setuid, setgid and
// sticky bits; 0 also means the path could not be read.
unsigned file_mode(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void set_mtime_offset(const fs::path& p, long long offset_seconds) {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    // Entry 1 is the modification time and entry 0 the access time, which stays at now. An offset
    // of -3600 makes the file an hour old.
    times[1].tv_sec += offset_seconds;
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        auto st = it->symlink_status();
        // Modes are written in decimal: a file with mode 0644 holding "hi" becomes "file:420:hi".
        if (fs::is_symlink(st)) out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "dir:" + std::to_string(file_mode(it->path()));
        else out[rel] = "file:" + std::to_string(file_mode(it->path())) + ":" + slurp(it->path());
    }
    return out;
}

}  // namespace pw::testing

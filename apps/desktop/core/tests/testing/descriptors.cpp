/*
 * Counts and describes this process's open descriptors from the entries of /proc/self/fd. For a
 * readable failure message, sockets are matched by inode with the kernel's TCP tables. Listing the
 * directory opens a descriptor too, so both functions leave that one out.
 */
#include "testing/descriptors.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace pw::testing {

namespace {

// The TCP sockets of /proc/net/tcp and tcp6 by inode: "local -> remote state" in the kernel's hex.
std::map<std::string, std::string> tcp_sockets() {
    std::map<std::string, std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // The fields are split at whitespace, and the tenth is the inode; a line with fewer is
            // skipped.
            if (f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)
                out[inode] = local + " -> " + remote + " state " + state;
        }
    }
    return out;
}

}  // namespace

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        --n;  // the directory's own
    }
    return n;
}

std::string describe_descriptors() {
    // Read before the directory is listed, so the table files are closed again and do not appear
    // in the result.
    const auto sockets = tcp_sockets();
    std::string out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    const std::string own = std::to_string(::dirfd(d));
    while (dirent* e = ::readdir(d)) {
        const std::string fd = e->d_name;
        if (fd[0] == '.' || fd == own) continue;
        char buf[256];
        const auto n = ::readlink(("/proc/self/fd/" + fd).c_str(), buf, sizeof buf - 1);
        // readlink adds no terminating NUL, so the length comes from `n`.
        std::string what = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
        if (what.starts_with("socket:[")) {
            // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves "12345".
            const auto inode = what.substr(8, what.size() - 9);
            if (auto it = sockets.find(inode); it != sockets.end()) what += " tcp " + it->second;
        }
        out += fd + ": " + what + "\n";
    }
    ::closedir(d);
    return out;
}

}  // namespace pw::testing

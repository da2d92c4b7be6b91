#include "support/owned_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/ids.hpp"

namespace pw {
namespace {

std::string os_error(int e) { return std::strerror(e); }

// Ok when absent; error when present but not an owned regular file.
Result<bool> inspect(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return fail(path.string() + ": " + os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(path.string() + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
    if (st.st_uid != ::geteuid()) return fail(path.string() + " is owned by another user");
    return true;
}

}  // namespace

int write_all_fd(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

int read_all_fd(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<void> check_owned_file(const std::filesystem::path& path) {
    auto r = inspect(path);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                               int* error_number) {
    auto failed = [error_number](const std::filesystem::path& p, int e) {
        if (error_number) *error_number = e;
        return fail(p.string() + ": " + os_error(e));
    };
    if (error_number) *error_number = 0;
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    auto tmp = dir / ("." + path.filename().string() + ".tmp-" + random_lower_alnum(10));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failed(tmp, errno);
    ::fchmod(fd, mode);  // the umask may have narrowed it; never widened beyond `mode`
    if (int e = write_all_fd(fd, data); e != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return failed(tmp, e);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return failed(tmp, e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return failed(path, e);
    }
    return {};
}

Result<void> write_owned_file(const std::filesystem::path& path, std::string_view data, mode_t mode,
                              int* error_number) {
    if (error_number) *error_number = 0;
    auto r = inspect(path);
    if (!r) return std::unexpected(r.error());
    return write_file_atomic(path, data, mode, error_number);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path.string() + ": " + os_error(errno));
    std::string out;
    int e = read_all_fd(fd, out);
    ::close(fd);
    if (e != 0) return fail(path.string() + ": " + os_error(e));
    return out;
}

Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        if (errno == ELOOP) return fail(path.string() + " is a symbolic link");
        return fail(path.string() + ": " + os_error(errno));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(path.string() + " is not a regular file owned by this user");
    }
    std::string out;
    int e = read_all_fd(fd, out);
    ::close(fd);
    if (e != 0) return fail(path.string() + ": " + os_error(e));
    return std::optional<std::string>(std::move(out));
}

Result<void> remove_owned_file(const std::filesystem::path& path) {
    auto r = inspect(path);
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path.string() + ": " + os_error(errno));
    return {};
}

Result<void> create_private_dir(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    auto fs_fail = [](const std::error_code& e, const std::filesystem::path& p) {
        return fail(e.message() + ": " + p.string());
    };
    if (auto parent = path.parent_path();
        !parent.empty() && parent != path && !std::filesystem::exists(std::filesystem::symlink_status(parent, ec))) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return fs_fail(ec, parent);
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno != EEXIST) return fs_fail(std::error_code(errno, std::generic_category()), path);
        if (!std::filesystem::is_directory(path, ec))
            return fs_fail(std::make_error_code(std::errc::not_a_directory), path);
        return {};  // made meanwhile by someone else
    }
    if (::chmod(path.c_str(), 0700) != 0) return fs_fail(std::error_code(errno, std::generic_category()), path);
    return {};
}

Result<void> ensure_private_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(path.string() + ": " + os_error(errno));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(path.string() + " is not a real directory");
        return fail(path.string() + ": " + os_error(errno));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(path.string() + " is not a real directory");
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(path.string() + " is owned by another user");
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        int e = errno;
        ::close(fd);
        return fail(path.string() + ": " + os_error(e));
    }
    ::close(fd);
    return {};
}

namespace {

// Why `st` may not be trusted as `kind`; empty when it may.
std::string distrust(const struct stat& st, EntryKind kind) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (kind == EntryKind::file && !S_ISREG(st.st_mode)) return "not a regular file";
    if (kind == EntryKind::directory && !S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != ::geteuid()) return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
    return {};
}

}  // namespace

Result<EntryState> keep_trusted_entry(const std::filesystem::path& path, EntryKind kind, std::string* removed) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return EntryState::absent;
        return fail(path.string() + ": " + os_error(errno));
    }
    std::string why = distrust(st, kind);
    if (why.empty()) return EntryState::trusted;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(path.string() + " is " + why + " and cannot be removed: " + ec.message());
    if (removed) *removed = std::move(why);
    return EntryState::absent;
}

Result<std::string> read_trusted_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return fail(path.string() + " is a symbolic link");
        return fail(path.string() + ": " + os_error(errno));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fail(path.string() + ": " + os_error(e));
    }
    if (std::string why = distrust(st, EntryKind::file); !why.empty()) {
        ::close(fd);
        return fail(path.string() + " is " + why);
    }
    std::string out;
    int e = read_all_fd(fd, out);
    ::close(fd);
    if (e != 0) return fail(path.string() + ": " + os_error(e));
    return out;
}

Result<void> make_trusted_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(path.string() + ": " + os_error(errno));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(path.string() + ": " + os_error(errno));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail(path.string() + " is not a real directory");
    if (st.st_uid != ::geteuid()) return fail(path.string() + " is owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(path.c_str(), st.st_mode & 07755) != 0)
        return fail(path.string() + ": " + os_error(errno));
    return {};
}

}  // namespace pw

/*
 * Reads, writes and removes files and directories, in most paths after checking their kind and
 * owner. Atomic writes go through FileReplacement: beside creates a temporary file in the target's
 * directory, append fills it, and commit flushes it and renames it over the target, so a reader
 * finds the old or the new content, not a partial one. An object dropped before commit removes its
 * temporary file. Failures come back as Results, except that the two descriptor loops return an
 * errno value, with 0 for success.
 */
#include "support/owned_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/ids.hpp"

namespace pw {
namespace {

std::string os_error(int e) { return std::strerror(e); }

// Ok when absent; error when present but not an owned regular file.
Result<bool> inspect(const std::filesystem::path& path) {
    // lstat examines a link itself and not its target; with stat the S_ISLNK test below could not
    // fire.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        // false means absent, which the callers accept; true means a regular file owned by the
        // effective user.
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
        // A signal arrived before anything was written; try the same range again.
        if (n < 0 && errno == EINTR) continue;
        // A zero return with data left becomes EIO, as retrying it might never end.
        if (n <= 0) return n < 0 ? errno : EIO;
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

// Appends to out without clearing it, so after an error out still holds what was read before.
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

FileReplacement::FileReplacement(std::filesystem::path target, std::filesystem::path path, int fd, mode_t mode)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd), mode_(mode) {}

// Both duties of the destructor move along: the source is left with fd -1 and committed_ true, so
// it neither closes the descriptor nor unlinks the temporary file the new object now owns.
FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : target_(std::move(o.target_)), path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), mode_(o.mode_),
      flushed_(o.flushed_), committed_(std::exchange(o.committed_, true)) {}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
}

Result<FileReplacement> FileReplacement::beside(const std::filesystem::path& target, mode_t final_mode) {
    auto dir = target.parent_path();
    // A bare file name has an empty parent. The temporary file must share the target's directory
    // because rename does not work across file systems.
    if (dir.empty()) dir = ".";
    auto path = dir / ("." + target.filename().string() + ".tmp-" + random_lower_alnum(12));
    // O_EXCL fails instead of opening an existing entry, and 0600 keeps the content private until
    // flush sets the final mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    return FileReplacement(target, std::move(path), fd, final_mode);
}

Result<void> FileReplacement::append(std::string_view data) {
    if (int e = write_all_fd(fd_, data); e != 0) return fail(os_error_text(e));
    return {};
}

// Finish all appends first: after one success this returns at once, also when commit calls it.
// fchmod sets the mode exactly, as the umask does not apply to it.
Result<void> FileReplacement::flush() {
    if (flushed_) return {};
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) return fail(os_error_text(errno));
    flushed_ = true;
    return {};
}

Result<void> FileReplacement::commit() {
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (auto f = flush(); !f) return f;
    if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(os_error_text(errno));
    committed_ = true;
    // The rename is a change to the directory, so that is synced too. Failure is ignored here
    // because the target has already been replaced.
    auto dir = target_.parent_path();
    int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return {};
}

// An early return destroys file, which closes and unlinks the temporary file and leaves the target
// as it was.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    auto file = FileReplacement::beside(path, mode);
    if (!file) return fail(path.string() + ": ", file.error());
    if (auto r = file->append(data); !r) return fail(path.string() + ": ", r.error());
    if (auto r = file->commit(); !r) return fail(path.string() + ": ", r.error());
    return {};
}

std::filesystem::path user_temp_dir() {
    const char* t = std::getenv("TMPDIR");
    // A relative TMPDIR would depend on the working directory, so it is passed over, as is an
    // empty one.
    if (t && t[0] == '/') return t;
    return "/tmp";
}

Result<std::filesystem::path> write_private_temp_file(const std::filesystem::path& dir, std::string_view stem,
                                                      std::string_view suffix, std::string_view data) {
    std::string tmpl = (dir / (std::string(stem) + "XXXXXXXXXX" + std::string(suffix))).string();
    // mkostemps replaces the X's in place, so it needs a writable, NUL-terminated buffer; the
    // suffix length tells it where the X's end.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return fail(tmpl + ": " + os_error_text(errno));
    std::filesystem::path path(name.data());
    int e = write_all_fd(fd, data);
    // close can report a delayed write error. An earlier error from writing takes precedence, and
    // EINTR is not counted as a failure.
    if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
    if (e != 0) {
        ::unlink(path.c_str());
        return fail(path.string() + ": " + os_error_text(e));
    }
    return path;
}

Result<void> write_owned_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    // The rename would replace a link or another user's file without complaint, so the present
    // entry is checked first. An absent one is fine.
    auto r = inspect(path);
    if (!r) return std::unexpected(r.error());
    return write_file_atomic(path, data, mode);
}

// Follows symbolic links and checks no owner, unlike read_owned_file and read_trusted_file.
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
    // O_NONBLOCK keeps open from waiting on a FIFO without a writer; the type test then rejects
    // it. Testing the open descriptor and not the path ensures that the file checked is the file
    // read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Absent is a success with an empty optional; an empty file gives an empty string instead.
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
    // ENOENT means the file vanished after inspect, which is the wanted result anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path.string() + ": " + os_error(errno));
    return {};
}

Result<void> create_private_dir(const std::filesystem::path& path) {
    std::error_code ec;
    // An existing directory is accepted as it stands, even through a link, and keeps its mode.
    if (std::filesystem::is_directory(path, ec)) return {};
    auto fs_fail = [](const std::error_code& e, const std::filesystem::path& p) {
        return fail(e.message() + ": " + p.string());
    };
    // Missing parents get default permissions; only the last directory is made private.
    // symlink_status does not follow links, so a dangling link counts as present and is left for
    // mkdir to report.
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
    // The umask can take bits away from mkdir's mode; chmod sets exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0) return fs_fail(std::error_code(errno, std::generic_category()), path);
    return {};
}

// Stricter than create_private_dir: the parent must exist, a link in the last place is refused,
// the owner is checked, and an existing directory is brought to 0700.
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
    // The mask includes the setuid, setgid and sticky bits, so 0750 and 02700 are both reset.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        // Saved first because close may overwrite errno.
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
    // Either write bit is enough: 0664 and 0646 are refused, 0644 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
    return {};
}

}  // namespace

// An entry that fails distrust is deleted and reported as absent, so the caller can make it anew.
// The reason goes to removed, which may be null, only once the deletion has succeeded.
Result<EntryState> keep_trusted_entry(const std::filesystem::path& path, EntryKind kind, std::string* removed) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return EntryState::absent;
        return fail(path.string() + ": " + os_error(errno));
    }
    std::string why = distrust(st, kind);
    if (why.empty()) return EntryState::trusted;
    std::error_code ec;
    // Deletes a directory with its contents, but of a symbolic link only the link itself.
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(path.string() + " is " + why + " and cannot be removed: " + ec.message());
    if (removed) *removed = std::move(why);
    return EntryState::absent;
}

// Unlike read_owned_file, this treats an absent file as an error and refuses one that group or
// others may write.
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
    // Runs for a new directory and for EEXIST alike, so a link or plain file already at the path
    // is caught below.
    if (::lstat(path.c_str(), &st) != 0) return fail(path.string() + ": " + os_error(errno));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail(path.string() + " is not a real directory");
    if (st.st_uid != ::geteuid()) return fail(path.string() + " is owned by another user");
    // Clears only the write bits of group and others: 0775 & 07755 gives 0755.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(path.c_str(), st.st_mode & 07755) != 0)
        return fail(path.string() + ": " + os_error(errno));
    return {};
}

}  // namespace pw

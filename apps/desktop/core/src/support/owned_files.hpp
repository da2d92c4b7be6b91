#pragma once
// Files at fixed, shared paths (under /tmp): used only as regular files or directories owned
// by the effective user, never through a symbolic link. Writes replace the file atomically
// (FileReplacement below).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/error.hpp"

namespace pw {

// Replacing a file, the one policy for every writer: the new content goes into a private file
// beside the target (created exclusively, never through a link, mode 0600 while it is written),
// which then gets its final mode, is flushed to disk, and is renamed over the target; the
// directory is flushed after the rename. A reader, also after a crash, finds the old file or
// the new one whole. The target is untouched until commit; a replacement dropped before it
// removes its private file. Errors carry the system's text, "... (os error N)".
class FileReplacement {
public:
    static Result<FileReplacement> beside(const std::filesystem::path& target, mode_t final_mode);
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    ~FileReplacement();

    Result<void> append(std::string_view data);
    // The private file, open for reading and writing (to read back what was written).
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Gives the file its final mode and flushes it to disk; commit does it when not done yet,
    // so that several files can be flushed before the first rename.
    Result<void> flush();
    Result<void> commit();

private:
    FileReplacement(std::filesystem::path target, std::filesystem::path path, int fd, mode_t mode);
    std::filesystem::path target_, path_;
    int fd_ = -1;
    mode_t mode_ = 0600;
    bool flushed_ = false;
    bool committed_ = false;
};

// Replaces `path` with `data` (a FileReplacement of final mode `mode`). Refuses when `path`
// exists and is a symbolic link, not a regular file, or owned by another user.
Result<void> write_owned_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);
// Same as write_owned_file but without the checks on an existing target: for files inside a
// directory that is already private to the user (the rename never follows a link). Errors
// name the target: "<path>: <the system's text>".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);
// The content of an owned regular file; nullopt when it does not exist.
Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& path);
// Removes an owned regular file; a missing file is success.
Result<void> remove_owned_file(const std::filesystem::path& path);
// Checks that an existing path is an owned regular file (missing is fine).
Result<void> check_owned_file(const std::filesystem::path& path);
// Creates the directory (mode 0700) or checks that the existing one is a real directory
// owned by the effective user; its mode is then set to 0700.
Result<void> ensure_private_dir(const std::filesystem::path& path);
// The user's temporary directory: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path user_temp_dir();
// A new private file in `dir` (mode 0600, created exclusively, never through a link, an
// unpredictable name: `stem`, ten random characters, `suffix`) holding `data`; the caller
// removes it. Nothing is left behind on failure.
Result<std::filesystem::path> write_private_temp_file(const std::filesystem::path& dir, std::string_view stem,
                                                      std::string_view suffix, std::string_view data);
// Creates `path` with its missing parents. The directory itself, when made here, gets mode 0700
// whatever the umask (parents made here get the umask's mode); an existing one is left as it
// is. A failure is the system's message, ": " and the path.
Result<void> create_private_dir(const std::filesystem::path& path);
// Reads a whole regular file (no ownership check).
Result<std::string> read_file(const std::filesystem::path& path);

// Entries inside a private directory that may have been reached by others before it was made
// private (a planted file or folder): trusted only when not a link, of the expected kind, owned
// by the effective user and writable by neither group nor others.
enum class EntryKind { file, directory };
enum class EntryState {
    absent,   // nothing there (also after an untrusted entry was removed)
    trusted,  // there and trusted
};
// Checks `path`; an untrusted entry is removed with everything below it, and `removed` (when
// given) gets why. An error when it cannot be looked at or removed.
Result<EntryState> keep_trusted_entry(const std::filesystem::path& path, EntryKind kind,
                                      std::string* removed = nullptr);
// Reads a file that keep_trusted_entry would trust (checked on the open descriptor).
Result<std::string> read_trusted_file(const std::filesystem::path& path);
// Creates a directory (an existing trusted one is fine) and takes write access from group and
// others, whatever the umask.
Result<void> make_trusted_dir(const std::filesystem::path& path);

// Writes all of `data` to `fd`, again after an interruption: 0, or the errno of the failure.
int write_all_fd(int fd, std::string_view data);
// Appends what `fd` holds up to its end to `out`, again after an interruption: 0, or the errno.
int read_all_fd(int fd, std::string& out);

}  // namespace pw

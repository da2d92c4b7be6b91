#pragma once
// Files at fixed, shared paths (under /tmp): used only as regular files or directories owned
// by the effective user, never through a symbolic link. Writes replace the file atomically
// through a private temporary file in the same directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/error.hpp"

namespace pw {

// Writes `data` to a new private file beside `path` (created exclusively with `mode` from its
// first byte) and renames it over `path`. Refuses when `path` exists and is a symbolic link,
// not a regular file, or owned by another user. When a system call fails, `error_number`
// (when given) gets its errno; it stays 0 for a refusal.
Result<void> write_owned_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600,
                              int* error_number = nullptr);
// Same as write_owned_file but without the checks on an existing target: for files inside a
// directory that is already private to the user (the rename never follows a link).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600,
                               int* error_number = nullptr);
// The content of an owned regular file; nullopt when it does not exist.
Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& path);
// Removes an owned regular file; a missing file is success.
Result<void> remove_owned_file(const std::filesystem::path& path);
// Checks that an existing path is an owned regular file (missing is fine).
Result<void> check_owned_file(const std::filesystem::path& path);
// Creates the directory (mode 0700) or checks that the existing one is a real directory
// owned by the effective user; its mode is then set to 0700.
Result<void> ensure_private_dir(const std::filesystem::path& path);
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

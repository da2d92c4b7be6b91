/*
 * Shows paths in the desktop's file manager and writes files with plain system calls. Paths become
 * percent-encoded file URIs before they are handed to gdbus or gio. Both writers open a
 * descriptor, pass it to write_all and finish in close_checked, which closes it and picks the
 * error to report. write_regular_file adds checks on the kind of file before any content is
 * changed.
 */
#include "commands/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/groups.hpp"
#include "commands/ports.hpp"
#include "support/process.hpp"
#include "support/error.hpp"

namespace pw::commands {
namespace {

namespace fs = std::filesystem;

// The file manager's ShowItems over D-Bus selects the item in its folder; where no file
// manager answers, the folder that holds it is opened instead.
Result<void> reveal_in_finder(CommandContext& ctx, std::string path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    // If the absolute path cannot be worked out, the path is used as it was given.
    if (ec) p = fs::path(path);
    // The URI sits inside a quoted list, and file_uri turns a quote in the path into %27, so no
    // file name can end the quoted text early.
    auto shown = run_system_tool(ctx, {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                       "--object-path", "/org/freedesktop/FileManager1", "--method",
                                       "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(p) + "']", "''"});
    // A gdbus that cannot run, exceeds the time limit or exits with a failure leads to the folder
    // fallback below.
    if (shown && shown->success()) return {};
    if (auto opened = open_folder(p.parent_path()); !opened)
        return fail("Failed to reveal in Finder: ", opened.error());
    return {};
}

Result<void> save_file(CommandContext&, std::string path, std::string content) {
    // The system calls take the path as a C string, which ends at the first NUL: "a", NUL, "b"
    // would otherwise write to "a".
    if (path.find('\0') != std::string::npos) return fail("Failed to save file: the path holds a NUL character");
    if (auto saved = write_regular_file(path, content); !saved) return fail("Failed to save file: ", saved.error());
    return {};
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Bytes are read as unsigned so that those above 0x7F give a valid index into kHex. A space
    // (0x20) becomes "%20", and a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9".
    for (unsigned char c : absolute_path.native()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

namespace {

Result<void> write_all(int fd, std::string_view content) {
    // One write may take only part of the content, so the loop drops what was taken and goes on
    // with the rest; an interrupted call is repeated unchanged.
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> close_checked(int fd, Result<void> written) {
    // A close error counts only when the writing succeeded, so the first failure is the one
    // reported. EINTR is not retried, since Linux has already released the descriptor by then.
    if (::close(fd) != 0 && errno != EINTR && written) return fail(os_error_text(errno));
    return written;
}

}  // namespace

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error_text(errno));
    return close_checked(fd, write_all(fd, content));
}

Result<void> write_regular_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    // What exists must be a regular file: a FIFO, a device or a socket is never opened, and
    // O_NONBLOCK keeps one that appears in between from blocking the open.
    struct stat st {};
    // A failing stat is no error here: a missing file is created by the open below, which also
    // reports other problems.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("not a regular file");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode);
    // ENXIO is what a non-blocking, write-only open of a FIFO without a reader gives.
    if (fd < 0) return fail(errno == ENXIO ? std::string("not a regular file") : os_error_text(errno));
    // This looks at the file actually opened, which may differ from the one the earlier stat saw
    // under that name.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return close_checked(fd, fail("not a regular file"));
    // Truncation waits until the file is known to be regular, which is why the open has no
    // O_TRUNC. The errno text is built before close_checked runs, so closing cannot overwrite it.
    if (::ftruncate(fd, 0) != 0) return close_checked(fd, fail(os_error_text(errno)));
    return close_checked(fd, write_all(fd, content));
}

Result<void> open_folder(const std::filesystem::path& absolute_path) {
    return spawn_detached({"gio", "open", file_uri(absolute_path)});
}

std::vector<Command> file_commands() {
    return {
        main_command("reveal_in_finder", reveal_in_finder, arg<std::string>("path")),
        main_command("save_file", save_file, arg<std::string>("path"), arg<std::string>("content")),
    };
}

}  // namespace pw::commands

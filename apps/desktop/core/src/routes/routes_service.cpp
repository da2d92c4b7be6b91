/*
 * Turns routes text into a table and back, and changes the file only by whole rewrites. Each
 * change takes the process-wide lock; adding and removing then read the current file, work on its
 * lines in memory and hand the joined text to one replacing write, while clearing writes empty
 * text straight away. Reading takes no lock: a write swaps in a finished file, so a reader gets
 * either the old text or the new one.
 */
#include "routes/routes_service.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/owned_files.hpp"
#include "support/text.hpp"
#include "support/error.hpp"

namespace pw {
namespace {

spdlog::logger& log() {
    static spdlog::logger& l = logger(log_targets::kRoutesService);
    return l;
}

// Add, remove and the exit clean-up are read-modify-writes of one file: one process-wide
// lock keeps two racing commands from losing a route.
std::mutex& routes_write_mutex() {
    static std::mutex m;
    return m;
}

// Splits routes text into lines by the reading rules.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a:1\r\nb:2\n" gives "a:1" and "b:2";
    // a last line without an LF is taken as it stands, CR included.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The LF goes between lines only, so an empty list gives empty text and the written file
        // has no final LF, which split_lines reads just as well.
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

Result<void> write_routes(const std::filesystem::path& path, std::string_view text) {
    // Replaced in one step through a private temporary file: readers never see a half-written
    // file, and a symbolic link at the path is replaced, never followed. A failed system call
    // is reported by its message alone, not by the temporary file's name.
    if (auto owned = check_owned_file(path); !owned) return owned;
    auto file = FileReplacement::beside(path, 0644);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->append(text); !r) return r;
    return file->commit();
}

}  // namespace

std::optional<std::uint16_t> parse_route_port(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // A lone "+" ends here too, since the sign is already gone.
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v is at most 65535 before the next step and cannot overflow
        // 32 bits however long the text is: "70000" passes at 7000 and is rejected on its fifth
        // digit.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

RouteTable parse_routes(std::string_view text) {
    RouteTable table;
    for (auto line : split_lines(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // A second colon spoils the port: "a:80:90" leaves "80:90" here, and the line is skipped.
        auto port = parse_route_port(line.substr(colon + 1));
        if (!port) continue;
        table.insert_or_assign(std::string(line.substr(0, colon)), *port);
    }
    return table;
}

RoutesRead read_routes_file(const std::filesystem::path& path) {
    RoutesRead r;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; O_NOFOLLOW
    // makes a symbolic link fail with ELOOP, which is told apart below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP) {
            r.state = RoutesReadState::refused;
            r.error = path.string() + " is a symbolic link";
        } else if (e == ENXIO || e == ENODEV) {
            r.state = RoutesReadState::refused;
            r.error = path.string() + " is not a regular file";
        } else {
            // The state keeps its default, unreadable. A missing file ends here, and add_route
            // then starts from an empty table.
            r.error = path.string() + ": " + std::strerror(e);
        }
        return r;
    }
    struct stat st{};
    // Asked of the open descriptor rather than the path, so the file checked is the file read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        r.error = path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return r;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        r.state = RoutesReadState::refused;
        r.error = path.string() + (S_ISREG(st.st_mode) ? " is owned by another user" : " is not a regular file");
        ::close(fd);
        return r;
    }
    std::string text;
    int e = read_all_fd(fd, text);
    ::close(fd);
    if (e != 0) {
        r.error = path.string() + ": " + std::strerror(e);
        return r;
    }
    if (!is_valid_utf8(text)) {
        r.error = path.string() + " is not valid UTF-8";
        return r;
    }
    r.state = RoutesReadState::ok;
    r.text = std::move(text);
    return r;
}

Result<void> RoutesService::add_route(std::string_view name, std::uint16_t port, const std::filesystem::path& path) {
    std::string full = full_domain_name(name);
    // The length is given because the literal holds a NUL, which would otherwise end the set
    // before the colon.
    if (full.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos)
        return fail("Invalid domain name: it must not contain a line break, a NUL byte or a colon");
    std::lock_guard lock(routes_write_mutex());
    auto current = read_routes_file(path);
    if (current.state == RoutesReadState::refused) return fail("Routes file refused: " + current.error);
    RouteTable table = current.state == RoutesReadState::ok ? parse_routes(current.text) : RouteTable{};
    table.insert_or_assign(full, port);
    std::vector<std::string> lines;
    lines.reserve(table.size());
    for (const auto& [n, p] : table) lines.push_back(fmt::format("{}:{}", n, p));
    if (auto w = write_routes(path, join_lines(lines)); !w) return w;
    log().info("Route added: {} -> {}", full, port);
    return {};
}

Result<void> RoutesService::remove_route(std::string_view name, const std::filesystem::path& path) {
    std::string full = full_domain_name(name);
    // The colon closes the name in the comparison: with the full name "a.test", the line
    // "a.test2:80" is kept.
    std::string prefix = full + ":";
    {
        std::lock_guard lock(routes_write_mutex());
        auto current = read_routes_file(path);
        if (current.state == RoutesReadState::ok) {
            std::vector<std::string> kept;
            // Lines are filtered as text, not through parse_routes, so malformed ones survive and
            // the order stays.
            for (auto line : split_lines(current.text))
                if (!line.starts_with(prefix)) kept.emplace_back(line);
            if (auto w = write_routes(path, join_lines(kept)); !w) return w;
        }
    }
    log().info("Route removed: {}", full);
    return {};
}

void RoutesService::clear_routes(const std::filesystem::path& path) {
    std::lock_guard lock(routes_write_mutex());
    (void)write_routes(path, "");
}

}  // namespace pw

/*
 * Gives storage tests a private directory, a recorder for log messages, a direct SQLite connection
 * and a way to run code in a forked process. RawDb goes straight to the SQLite library, so a test
 * can prepare or inspect a database file independently of the code it tests. Its SQL errors become
 * non-fatal test failures and do not throw.
 */
#include "testing/storage_testing.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log.hpp"

namespace pw::testing {
namespace fs = std::filesystem;

StorageTempDir::StorageTempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "pw-storage-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

StorageTempDir::~StorageTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// The base class already holds mutex_ when it calls sink_it_, so that method must not lock it
// again. The other two methods are called from outside and take it themselves.
class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> snapshot() {
        std::lock_guard lk(mutex_);
        return lines_;
    }
    void clear_lines() {
        std::lock_guard lk(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

}  // namespace

// Keeps each logger with the level it had, so that the destructor can put it back.
struct LogCapture::Impl {
    std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
    std::vector<std::pair<spdlog::logger*, spdlog::level::level_enum>> loggers;
};

LogCapture::LogCapture(std::vector<std::string> targets) : impl_(std::make_unique<Impl>()) {
    for (const auto& t : targets) {
        auto& lg = pw::logger(t);
        // The old level has to be saved before set_level below replaces it.
        impl_->loggers.emplace_back(&lg, lg.level());
        lg.sinks().push_back(impl_->sink);
        lg.set_level(spdlog::level::info);
    }
    impl_->sink->set_level(spdlog::level::info);
}

LogCapture::~LogCapture() {
    for (auto [lg, level] : impl_->loggers) {
        auto& sinks = lg->sinks();
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(impl_->sink));
        lg->set_level(level);
    }
}

std::vector<std::string> LogCapture::lines() const { return impl_->sink->snapshot(); }

void LogCapture::clear() { impl_->sink->clear_lines(); }

RawDb::RawDb(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    // Waits up to 5 s for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

void RawDb::exec(std::string_view sql) {
    // A string_view need not end in a zero byte, but sqlite3_exec expects one, hence the copy.
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed: " << (err ? err : "?") << "\n" << text;
        // The message was allocated by SQLite and has to be released with its own function.
        sqlite3_free(err);
    }
}

// Returns each value as text. A NULL becomes "NULL" and so looks the same as that word stored as
// text. Only the first statement in sql is run.
std::vector<std::vector<std::string>> RawDb::rows(std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                row.emplace_back("NULL");
            } else {
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                row.emplace_back(p ? p : "");
            }
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
}

// Makes one string of each row: the values 1, NULL and a give "1|NULL|a".
std::vector<std::string> RawDb::lines(std::string_view sql) {
    std::vector<std::string> out;
    for (auto& r : rows(sql)) out.push_back(join(r, "|"));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) s += sep;
        s += parts[i];
    }
    return s;
}

// Runs body in a forked child and returns its string through a pipe. Failures come back as text
// starting with "child failed", so a test comparing the result sees the reason.
std::string run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "child failed: pipe";
    // Output still buffered here would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "child failed: fork";
    if (pid == 0) {
        close(fds[0]);
        std::string out = body();
        std::size_t off = 0;
        while (off < out.size()) {
            ssize_t n = write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        close(fds[1]);
        // _exit skips exit handlers and static destructors, which belong to the parent.
        _exit(0);
    }
    // While the parent held its own write end, the read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading, because a child with more output than the pipe holds cannot
    // exit until it is read. The status is the raw wait value: exit code 1 shows as 256.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: status " + std::to_string(status);
    return out;
}

}  // namespace pw::testing

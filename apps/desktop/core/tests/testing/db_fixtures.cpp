/*
 * Gives database tests a raw SQLite connection of their own, a fresh opening of the process's
 * database, and a way to run a step in a forked child. SQL failures in RawDb are recorded with
 * ADD_FAILURE, which marks the test failed but lets it go on. The child sends its result back as
 * plain bytes through a pipe.
 */
#include "testing/db_fixtures.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/database.hpp"

namespace pw::testing {
namespace fs = std::filesystem;

RawDb::RawDb(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    // Waits up to 5 seconds for a lock held by another connection, such as the application's,
    // before reporting the database busy.
    sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

void RawDb::exec(std::string_view sql) {
    // sqlite3_exec needs NUL-terminated text, which a string_view does not promise.
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed: " << (err ? err : "?") << "\n" << text;
        sqlite3_free(err);
    }
}

std::vector<std::vector<std::string>> RawDb::rows(std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    // The position after the first statement is not asked for, so only that statement of `sql`
    // runs; batches belong in exec().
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
                // SQLite converts other column types to text here, so the integer 3000 becomes
                // "3000".
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                row.emplace_back(p ? p : "");
            }
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
}

std::vector<std::string> RawDb::lines(std::string_view sql) {
    std::vector<std::string> out;
    // A row holding "a" and NULL becomes "a|NULL", the same as one holding the text "NULL".
    for (auto& r : rows(sql)) out.push_back(join(r, "|"));
    return out;
}

Result<void> open_test_database(const fs::path& data_dir) {
    db::forget_for_tests();
    return db::init(data_dir);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) s += sep;
        s += parts[i];
    }
    return s;
}

std::string run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "child failed: pipe";
    // Empties the stdio buffers before the fork, so the child has no copy of pending output to
    // print a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "child failed: fork";
    if (pid == 0) {
        close(fds[0]);
        db::forget_for_tests();  // a start of its own, whatever this process opened before
        std::string out = body();
        std::size_t off = 0;
        // A pipe may accept only part of a large result, so writing resumes at `off`.
        while (off < out.size()) {
            ssize_t n = write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        close(fds[1]);
        // _exit skips the exit handlers and static destructors copied from the parent.
        _exit(0);
    }
    // Without this close the parent would hold a write end itself and its read loop would never
    // see the end.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end before waiting: a child with more output than the pipe holds would
    // otherwise block while the parent waits for it.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: status " + std::to_string(status);
    return out;
}

}  // namespace pw::testing

#pragma once
// Test helpers for the database: the domain records of the tests, a second raw connection to
// build fixtures or damage rows, and running a step in a child process (the database cells can
// be set once per process).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/domain.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "support/error.hpp"
#include "support/log_targets.hpp"

struct sqlite3;

namespace pw::testing {

// The targets of the database's log lines.
inline const std::vector<std::string> kDbLogTargets{std::string(pw::log_targets::kDatabase),
                                                    std::string(pw::log_targets::kRepositories)};

// A domain record: localhost:3000 over plain HTTP, enabled, inactive, no times; each setter
// changes one field.
//   Domain d = DomainBuilder("id-1", "app.localhost").port(8080).https().at(now_rfc3339());
class DomainBuilder {
public:
    DomainBuilder(std::string id, std::string name) {
        d_.id = std::move(id);
        d_.name = std::move(name);
        d_.target_host = "localhost";
        d_.target_port = 3000;
    }
    DomainBuilder& host(std::string host) {
        d_.target_host = std::move(host);
        return *this;
    }
    DomainBuilder& port(std::uint16_t port) {
        d_.target_port = port;
        return *this;
    }
    DomainBuilder& https(bool on = true) {
        d_.target_https = on;
        return *this;
    }
    DomainBuilder& enabled(bool on = true) {
        d_.enabled = on;
        return *this;
    }
    DomainBuilder& status(DomainStatus status) {
        d_.status = status;
        return *this;
    }
    // Sets both created_at and updated_at.
    DomainBuilder& at(const std::string& time) {
        d_.created_at = d_.updated_at = time;
        return *this;
    }
    operator Domain() const { return d_; }
    Domain build() const { return d_; }

private:
    Domain d_;
};

// A plain connection (foreign keys as the library's default) for fixtures and inspection.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    // Runs a batch; fails the current test on error.
    void exec(std::string_view sql);
    // Rows of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(std::string_view sql);
    // Each row's columns joined with '|'.
    std::vector<std::string> lines(std::string_view sql);

private:
    sqlite3* db_ = nullptr;
};

// Opens the process's database on `data_dir` for one test: the cells of an earlier test are
// forgotten first, so every test of a program run whole opens its own.
Result<void> open_test_database(const std::filesystem::path& data_dir);

// Runs `body` in a forked child and returns what it returned; "child failed: ..." when the
// child died. Use for a whole start (db::init and what follows) per child: the child starts
// with no database, whatever the parent opened.
std::string run_in_child(const std::function<std::string()>& body);

std::string join(const std::vector<std::string>& parts, std::string_view sep = "\n");

}  // namespace pw::testing

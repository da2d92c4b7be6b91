/*
 * Runs the curl program and parses what it wrote, and prepares the database shared by the webhook
 * tests. Each curl run sends head and body to files in its own temporary directory, which are read
 * back once the process has ended.
 */
#include "testing/webhook_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "db/database.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace pw::testing {

// Only the stored names are lowered, so the argument must already be in lower case. The first
// match wins when a header repeats.
std::string CurlResult::header(const std::string& lower_name) const {
    for (auto& [n, v] : headers)
        if (to_lower_ascii(n) == lower_name) return v;
    return "";
}

CurlResult curl(const std::vector<std::string>& args) {
    TempDir dir;
    std::string head = (dir / "head").string(), body = (dir / "body").string();
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-D", head, "-o", body};
    argv.insert(argv.end(), args.begin(), args.end());
    CurlResult r;
    auto out = run_process(argv);
    // When curl could not be run, exit_code stays -1 and status 0, with the reason in stderr_text.
    if (!out) {
        r.stderr_text = out.error().message;
        return r;
    }
    r.exit_code = out->exit_code;
    r.stderr_text = out->stderr_text;
    std::ifstream hf(head, std::ios::binary);
    std::string line;
    while (std::getline(hf, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            // a new status line (after 100 Continue) starts the final answer again
            r.headers.clear();
            // For "HTTP/1.1 200 OK" the space is at 8, so the version is the 3 characters from 5
            // and the status is read from 9.
            auto sp = line.find(' ');
            r.http_version = line.substr(5, sp - 5);
            r.status = static_cast<unsigned>(std::atoi(line.c_str() + sp + 1));
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
    }
    std::ifstream bf(body, std::ios::binary);
    std::stringstream ss;
    ss << bf.rdbuf();
    r.body = ss.str();
    return r;
}

std::filesystem::path fresh_webhook_database() {
    // Both statics are set up on the first call only; a failed opening is remembered, and each
    // later call throws too.
    static TempDir dir("pw-webhook-db");
    static const bool opened = db::init(dir.path()).has_value();
    if (!opened) throw std::runtime_error("the webhook tests' database cannot be opened");
    auto emptied = db::with_connection([](db::Connection& c) -> Result<void> {
        std::string drops;
        auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto name = st->text(0);
            if (!name) return std::unexpected(name.error());
            drops += "DROP TRIGGER IF EXISTS \"" + *name + "\";";
        }
        // The triggers go before the rows, so that none left by a test can fire on these deletes.
        return c.execute_batch(drops + "DELETE FROM webhook_requests; DELETE FROM webhooks;");
    });
    if (!emptied) throw std::runtime_error("the webhook tests' database cannot be emptied: " + emptied.error().message);
    return dir / std::string(db::DATABASE_FILE);
}

}  // namespace pw::testing

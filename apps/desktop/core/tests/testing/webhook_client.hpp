#pragma once
// Test client for the webhook receiver: curl runs with their answer parsed; and the one
// database of a webhook test program.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/io_pool.hpp"
#include "testing/loopback.hpp"
#include "testing/temp_dir.hpp"

namespace pw::testing {

struct CurlResult {
    int exit_code = -1;
    unsigned status = 0;
    std::string http_version;                        // "1.1" or "2"
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
    std::string body;
    std::string stderr_text;
    std::string header(const std::string& lower_name) const;  // "" when absent
};

// Runs curl with the given arguments (the URL among them); status line, headers and body
// of the final answer are parsed from its output.
CurlResult curl(const std::vector<std::string>& args);

// The database can be opened once per process: the tests of one program share one, in a
// directory that lasts until the program ends. Each call opens it (the first time) and empties
// it of webhooks, captured requests and the triggers tests add; returns the database file.
std::filesystem::path fresh_webhook_database();

}  // namespace pw::testing

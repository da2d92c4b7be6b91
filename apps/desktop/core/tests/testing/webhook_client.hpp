#pragma once
// Test clients for the webhook receiver: curl runs and raw loopback exchanges.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pw::webhook_testing {

// An io_context run by a few threads for the life of the object.
class IoPool {
public:
    explicit IoPool(int threads = 3);
    ~IoPool();
    boost::asio::io_context& context() { return ctx_; }
    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

private:
    boost::asio::io_context ctx_;
    std::unique_ptr<void, void (*)(void*)> guard_;
    std::vector<std::thread> threads_;
};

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

// Sends `bytes` over a fresh loopback connection and reads until the peer closes (or 10 s).
std::string raw_exchange(std::uint16_t port, const std::string& bytes);

// A unique temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace pw::webhook_testing

/*
 * Gives the webhook tests their client side: a thread pool for an io_context, requests through the
 * curl program, raw bytes over a loopback socket, and temporary directories. A curl run writes
 * headers and body to two files in such a directory and parses them into a result before the
 * directory goes away. The raw exchange skips HTTP handling altogether and returns whatever the
 * server sent.
 */
#include "testing/webhook_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.hpp"
#include "support/text.hpp"

namespace asio = boost::asio;

namespace pw::webhook_testing {

// The work guard keeps run() from returning while the context is idle. It is held through a void
// pointer, so the deleter casts back to the real type.
IoPool::IoPool(int threads)
    : guard_(new asio::executor_work_guard<asio::io_context::executor_type>(ctx_.get_executor()),
             [](void* p) { delete static_cast<asio::executor_work_guard<asio::io_context::executor_type>*>(p); }) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

// stop() makes run() return without waiting for pending operations, which dropping the guard alone
// would not do; the joins keep threads from using ctx_ after it is gone.
IoPool::~IoPool() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
}

// Only the received names are lowered, so lower_name must already be lower case. The first of
// repeated headers wins, and a missing header looks the same as an empty one.
std::string CurlResult::header(const std::string& lower_name) const {
    for (auto& [n, v] : headers)
        if (to_lower_ascii(n) == lower_name) return v;
    return "";
}

CurlResult curl(const std::vector<std::string>& args) {
    TempDir dir;
    std::string head = dir.path() + "/head", body = dir.path() + "/body";
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-D", head, "-o", body};
    argv.insert(argv.end(), args.begin(), args.end());
    CurlResult r;
    auto out = run_process(argv);
    // When the program could not be run at all, only stderr_text is filled in.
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
            // For "HTTP/1.1 200 OK" sp is 8: the three characters from 5 give "1.1", and atoi
            // reads 200 from position 9, stopping at the space.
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

// Sends the bytes exactly as given, so a test can send requests curl would not form. A failed
// connection comes back as text, not as an exception.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    asio::io_context ctx;
    asio::ip::tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return "connect failed: " + ec.message();
    // Ends a wait of 10 seconds without data, so a server that keeps the connection open cannot
    // hang the test.
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer(bytes), ec);
    std::string out;
    char buf[8192];
    for (;;) {
        auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pw-webhook-XXXXXX").string();
    // mkdtemp overwrites the X's in place, hence the writable string; on failure path_ stays empty
    // and the destructor removes nothing.
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace pw::webhook_testing

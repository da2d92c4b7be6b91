#pragma once
// The local target of the tests (a loopback HTTP server), and a port where nothing listens.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pw::testing {

using namespace std::chrono_literals;

// The local target: records each request and answers by path.
//   /echo*        200, body echoed, "x-method" the method
//   /empty        204
//   /             302 to /login; /login 200 "login page"
//   /cookies      two Set-Cookie headers
//   /gzip         chunked, Content-Encoding gzip, body "abcdef"
//   /badheader    a header with a byte 0xE9, and "x-ok: fine"
//   /stall-body   head at once, body never
//   /silent       never answers
//   /offsite      302 to http://example.invalid/x
//   /absolute     302 to this server's own absolute /login
//   /see-other    303 to /echo
//   /temporary    307 to /echo
//   /loop         302 to /loop
//   /big          200 with 4096 bytes
//   /continue     100 Continue, then 200 "ok"
//   /mixed        200 with "X-Custom: A" header in mixed case
class LocalTarget {
public:
    LocalTarget();
    ~LocalTarget();
    std::uint16_t port() const { return port_; }

    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // as sent
        std::string body;
        std::optional<std::string> header(const std::string& lower_name) const;
    };
    std::vector<Request> requests() const;
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = 5s) const;

    struct State;

private:
    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<State> st_;
    std::uint16_t port_ = 0;
};

// A port that was bound and closed again: nothing listens there.
std::uint16_t closed_port();

}  // namespace pw::testing

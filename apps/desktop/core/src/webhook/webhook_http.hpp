#pragma once
// The webhook receiver's loopback HTTP server: HTTP/1.1, and HTTP/2 for a client that
// opens with the HTTP/2 connection preface. One coroutine per connection; every complete
// request goes to one handler. Body and header limits are enforced here (413 / 400), and so
// are the waits on the client: a connection that brings no request head in time, or stalls in
// a body or in reading an answer, is closed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace pw::webhook_http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // request target as sent (HTTP/2: the :path)
    HeaderList headers;  // in arrival order, names as sent
    std::string body;
    bool http2 = false;
};

struct Response {
    unsigned status = 200;
    HeaderList headers;  // sent in this order; names must be valid tokens, values valid
    std::string body;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// The time limits are the local proxy's for its clients.
struct Limits {
    std::size_t body_limit = 2 * 1024 * 1024;
    std::uint32_t header_limit = 64 * 1024;
    std::chrono::milliseconds header_timeout{30000};  // the first request head, from the accept
    std::chrono::milliseconds idle_timeout{120000};   // the next head, from the end of an answer
    std::chrono::milliseconds body_timeout{30000};    // a request body without progress
    std::chrono::milliseconds write_timeout{60000};   // an answer without progress
};

// Response for a request the server itself refuses.
Response plain_response(unsigned status, std::string body);

// True when the status may carry a body (not 1xx, 204, 304).
bool status_allows_body(unsigned status);

class Server {
public:
    // Binds the first address of "host:port" that binds (port 0: any free port).
    static Result<std::shared_ptr<Server>> bind(const boost::asio::any_io_executor& ex, const std::string& host,
                                                std::uint16_t port, Handler handler, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t local_port() const { return port_; }
    // Starts the accept loop; it ends with an ERROR log when accepting fails for good.
    void start();
    // Closes the listener (open connections end with their clients).
    void stop();

private:
    struct State;
    Server(std::shared_ptr<State> s, std::uint16_t port) : s_(std::move(s)), port_(port) {}
    std::shared_ptr<State> s_;
    std::uint16_t port_;
};

// Serves one accepted connection until it closes. Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, Handler handler, Limits limits);

}  // namespace pw::webhook_http

#pragma once
// Test fixtures of the updater: a loopback HTTPS server with a CA made at test start, serving
// canned answers by path, and a minisign key pair made inside the test.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_ca.hpp"

namespace pw::testing {

class UpdateServer {
public:
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool announce_length = true;           // Content-Length: body.size() (else the end of the stream)
        std::optional<std::size_t> cut_after;  // close the connection after this many body bytes
        std::string trailing;                  // bytes sent after the announced body
        std::size_t piece = 4096;              // the body goes out in pieces of this size
        std::chrono::milliseconds pause{0};    // the wait before each piece after the first (a slow server)
        bool stall = false;                    // read the request, never answer
    };

    // Serves "localhost" with a leaf of `ca` on 127.0.0.1 and a free port.
    explicit UpdateServer(const TestCa& ca);
    ~UpdateServer();
    std::uint16_t port() const { return port_; }
    // "https://localhost:<port>" + path
    std::string url(std::string_view path) const;
    void set(const std::string& path, Reply reply);
    // The request targets seen, in order.
    std::vector<std::string> requests() const;

    struct State;

private:
    std::shared_ptr<State> st_;
    std::uint16_t port_ = 0;
};

// An Ed25519 key pair in minisign's forms.
struct TestSigner {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};

    static TestSigner generate();
    std::string public_key_file() const;     // "untrusted comment: ..." and the key line
    std::string public_key_setting() const;  // the key file in Base64, as the update settings hold it
    // The signature file of `data`: "ED" (BLAKE2b-512 pre-hashed) or the legacy "Ed".
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string trusted_comment = "timestamp:1765843200\tfile:pondwisp-desktop") const;
};

}  // namespace pw::testing

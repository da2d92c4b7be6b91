// The webhook receiver fed an HTTP/1.1 connection: request heads and bodies, limits,
// pipelined requests, and the router's percent-decoding and UTF-8 checks on every target.
#include "webhook_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string answer = pw::fuzz::run_webhook_connection(input);
    // (An input that opens with the HTTP/2 preface is answered in HTTP/2.)
    if (!answer.empty() && !answer.starts_with("HTTP/1.") && !input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"))
        pw::fuzz::webhook_finding("answered something that is not HTTP");
    return 0;
}

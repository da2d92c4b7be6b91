// The webhook receiver's HTTP/2 session fed raw frames: the input follows the connection
// preface, so every run reaches the HTTP/2 side.
#include "webhook_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    input.append(reinterpret_cast<const char*>(data), size);
    (void)pw::fuzz::run_webhook_connection(std::move(input));
    return 0;
}

// Tunnel frames as the server sends them: strict reading of any text, and for what reads,
// writing it back gives a frame that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/tunnel_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = pw::read_message(text);
    if (!msg) {
        if (msg.error().message.empty()) std::abort();
        return 0;
    }
    const std::string once = pw::write_message(*msg);
    auto again = pw::read_message(once);
    if (!again || again->index() != msg->index()) std::abort();
    if (pw::write_message(*again) != once) std::abort();
    return 0;
}

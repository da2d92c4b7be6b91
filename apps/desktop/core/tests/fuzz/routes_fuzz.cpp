// The routes file reader: the file as the proxy reads it (regular file, UTF-8), its lines
// parsed, and the table written back the way the writer does reads as the same table.
#include <fmt/format.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "routes/routes_service.hpp"

namespace {

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path p = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove(scratch_file(), ec);
        });
        return std::filesystem::temp_directory_path() / fmt::format("pondwisp-routes-fuzz-{}", ::getpid());
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream f(scratch_file(), std::ios::binary | std::ios::trunc);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const pw::RoutesRead read = pw::read_routes_file(scratch_file());
    if (read.state == pw::RoutesReadState::refused) std::abort();
    if (read.state == pw::RoutesReadState::ok && read.text != text) std::abort();

    const pw::RouteTable table = pw::parse_routes(text);
    std::string written;
    for (const auto& [name, port] : table) {
        if (name.find_first_of(":\n") != std::string::npos) std::abort();
        if (!written.empty()) written += '\n';
        written += fmt::format("{}:{}", name, port);
    }
    if (pw::parse_routes(written) != table) std::abort();
    return 0;
}

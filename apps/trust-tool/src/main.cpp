// sorvane: shows the certificate trust panel for a certificate file and reports the choice.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "certificate.hpp"
#include "panel.hpp"
#include "support/process.hpp"
#include "trust_record.hpp"

namespace {

int fail_with(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    return 1;
}

// The keychain stand-ins live in tools/ beside the program.
void use_tools_beside_program() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    auto tools = exe.parent_path() / "tools";
    if (std::filesystem::is_directory(tools, ec)) pw::set_tools_dir(tools);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail_with("Usage: Sorvane <certificate-path>");
    const std::string cert_path = argv[1];

    auto bytes = sorvane::read_certificate_file(cert_path);
    if (!bytes) return fail_with("Error: Cannot read certificate file at " + cert_path);

    auto certificate = sorvane::parse_certificate(*bytes);
    if (!certificate) return fail_with("Error: Cannot parse certificate");

    // Only the program name goes to the toolkit: the arguments after the path are ignored.
    if (!sorvane::init_display(argv[0])) return fail_with("Error: Cannot show trust panel: no display");

    auto trust = sorvane::create_trust(certificate.get());
    if (!trust) return fail_with("Error: Cannot create trust object");

    const std::string message = "Follow these steps to trust Zolva Root Certificate:";
    int result = sorvane::run_trust_panel(*trust, message, "Continue", "Cancel");
    if (result != 1) return fail_with("CANCELLED");

    use_tools_beside_program();
    if (auto r = sorvane::record_user_trust(certificate.get()); !r)
        return fail_with("Error: Cannot record trust settings: " + r.error().message);
    std::fputs("SUCCESS\n", stdout);
    return 0;
}

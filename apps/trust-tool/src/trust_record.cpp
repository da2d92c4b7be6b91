#include "trust_record.hpp"

#include <cstdlib>

#include "support/process.hpp"
#include "support/text.hpp"

namespace sorvane {

pw::Result<void> record_user_trust(const std::string& cert_path) {
    const char* home = std::getenv("HOME");
    std::string keychain = pw::lossy_utf8(home ? home : "") + "/Library/Keychains/login.keychain-db";
    auto out = pw::run_process({"security", "add-trusted-cert", "-r", "trustRoot", "-k", keychain, cert_path});
    if (!out) return std::unexpected(out.error());
    if (!out->success()) {
        std::string why = out->stderr_text;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        return pw::fail(why.empty() ? "security exited with status " + std::to_string(out->exit_code) : why);
    }
    return {};
}

}  // namespace sorvane

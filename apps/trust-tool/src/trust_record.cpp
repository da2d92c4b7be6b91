/*
 * Adds a certificate to the user's login keychain as a trusted root by running the `security`
 * tool. The certificate is encoded to DER and written to a private temporary file, which is
 * removed as soon as the tool returns, whether it succeeded or not.
 */
#include "trust_record.hpp"

#include <cstdlib>
#include <openssl/crypto.h>
#include <string>
#include <unistd.h>

#include "support/owned_files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace sorvane {
namespace {

pw::Result<std::string> der_of(X509* certificate) {
    // Starting from null makes i2d_X509 allocate the buffer, which must then be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(certificate, &der);
    if (len <= 0) return pw::fail("cannot encode the certificate");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace

pw::Result<void> record_user_trust(X509* certificate) {
    auto der = der_of(certificate);
    if (!der) return std::unexpected(der.error());
    auto file = pw::write_private_temp_file(pw::user_temp_dir(), "sorvane-", ".der", *der);
    if (!file) return std::unexpected(file.error());

    const char* home = std::getenv("HOME");
    std::string keychain = pw::lossy_utf8(home ? home : "") + "/Library/Keychains/login.keychain-db";
    auto out = pw::run_process({"security", "add-trusted-cert", "-r", "trustRoot", "-k", keychain, file->string()});
    ::unlink(file->c_str());
    if (!out) return std::unexpected(out.error());
    if (!out->success()) {
        std::string why = out->stderr_text;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        // The tool's own message is preferred; if it printed none, the exit status stands in.
        return pw::fail(why.empty() ? "security exited with status " + std::to_string(out->exit_code) : why);
    }
    return {};
}

}  // namespace sorvane

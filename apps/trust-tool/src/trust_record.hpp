#pragma once
#include <openssl/x509.h>

#include "support/error.hpp"

namespace sorvane {

// Records the user's trust in `certificate` as a trusted root in the user's trust settings,
// through the keychain tool. The tool is handed the certificate as parsed here (its DER in a
// private temporary file, removed afterwards), not the file the user named: that may be a form
// only this program reads.
pw::Result<void> record_user_trust(X509* certificate);

}  // namespace sorvane

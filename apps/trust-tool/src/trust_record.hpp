#pragma once
#include <string>

#include "support/error.hpp"

namespace sorvane {

// Records the user's trust in the certificate file as a trusted root in the user's trust
// settings, through the keychain tool.
pw::Result<void> record_user_trust(const std::string& cert_path);

}  // namespace sorvane

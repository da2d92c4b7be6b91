#pragma once
// Certificate files for the trust prompt's tests: one self-signed certificate as DER and PEM.
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace pw::testing {

struct SelfSigned {
    std::string der;
    std::string pem;  // "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n"
    std::string key_pem;
};
SelfSigned make_self_signed(const std::string& common_name);

std::filesystem::path write_temp_file(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& content);

// Runs build/bin/sorvane with the given arguments and environment additions.
pw::ProcessOutput run_sorvane(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace pw::testing

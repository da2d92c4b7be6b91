#pragma once
// The subdomain a tunnel asks the server for, made from its domain's name.
//
//   generate_subdomain("MyApp.localhost")  // "myapp-k3x9q2"
#include <string>
#include <string_view>

namespace pw {

// Subdomain for a domain name: ".localhost" endings removed, lower-cased, dots to hyphens,
// only letters, digits and hyphens, "t" in front unless it starts with a letter, 56
// characters at most, then "-" and generate_subdomain_suffix().
std::string generate_subdomain(std::string_view domain_name);
// The part before the suffix (exposed for tests).
std::string subdomain_stem(std::string_view domain_name);

}  // namespace pw

#pragma once
#include <cstddef>
#include <string>

namespace pw {

// Random UUID version 4, lower-case hyphenated.
std::string new_uuid_v4();
// `count` characters drawn uniformly from 0-9 and a-z (CSPRNG).
std::string random_lower_alnum(std::size_t count);
// The 6-character suffix of tunnel subdomains.
std::string generate_subdomain_suffix();
// "wh-" followed by 6 characters from 0-9 and a-z.
std::string new_webhook_id();

}  // namespace pw

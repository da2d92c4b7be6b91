#pragma once
// The keys of a JSON object in their order, for checking a record's serialised field order.
#include <string>
#include <vector>

#include "support/json.hpp"

namespace pw::testing {

inline std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

}  // namespace pw::testing

#pragma once
// Semantic versions (semver 2.0): MAJOR.MINOR.PATCH[-pre.release][+build].
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace pw {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped

    static Result<SemVer> parse(std::string_view text);
    // Precedence: numbers first, then a pre-release sorts below the release it precedes.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace pw

/*
 * Runs sodium_init through a function-local static, so concurrent first calls share one result.
 */
#include "support/sodium_init.hpp"

#include <cstdio>
#include <cstdlib>
#include <sodium.h>

namespace pw {

void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) {
        std::fputs("libsodium could not be initialised\n", stderr);
        std::abort();
    }
}

}  // namespace pw

#pragma once

namespace pw {
// Initialises libsodium once; ends the process if the library cannot start.
void ensure_sodium();
}  // namespace pw

#include "commands/dispatcher.hpp"

namespace pw {

bool dispatch_command(const AppHandle&, Invocation&) { return false; }

}  // namespace pw

/*
 * Defines two process-wide atomic switches, both on from program start.
 */
#include "app_flags.hpp"

namespace pw {

std::atomic<bool> WINDOW_FOCUSED{true};
std::atomic<bool> NOTIFICATIONS_ENABLED{true};

}  // namespace pw

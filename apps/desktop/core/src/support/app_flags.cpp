/*
 * Defines the two process-wide flags, both true at program start.
 */
#include "support/app_flags.hpp"

namespace pw {

std::atomic<bool> WINDOW_FOCUSED{true};
std::atomic<bool> NOTIFICATIONS_ENABLED{true};

void track_window_focus(bool focused) { WINDOW_FOCUSED.store(focused); }

}  // namespace pw

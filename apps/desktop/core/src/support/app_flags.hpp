#pragma once
#include <atomic>

namespace pw {

// Whether the main window has focus; kept current by the window-event handler.
extern std::atomic<bool> WINDOW_FOCUSED;
// Whether desktop notifications are wanted; in memory only, on at every start.
extern std::atomic<bool> NOTIFICATIONS_ENABLED;

// The window-event handler: stores every focus change into WINDOW_FOCUSED.
void track_window_focus(bool focused);

}  // namespace pw

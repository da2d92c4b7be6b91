#pragma once
// GUI tests need a display. Without one, the current test is run again in a child process
// under xvfb-run (with the WebKitGTK settings that work there) and its outcome reported.
#include <filesystem>
#include <sys/types.h>

namespace pw::testing {

// True: a display is there, go on in this process. False: the child ran the test.
bool run_with_display();

// A window manager for the tests that minimize, maximize or go full screen: openbox on the
// private display of the xvfb-run child, stopped on destruction. On any other display the
// desktop's own window manager does the work and nothing is started.
class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    // A window manager has announced itself on the display.
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::filesystem::path config_;
};

}  // namespace pw::testing

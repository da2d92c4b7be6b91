#pragma once
// GUI tests need a display. Without one, the current test is run again in a child process
// under xvfb-run (with the WebKitGTK settings that work there) and its outcome reported.
namespace pw::testing {

// True: a display is there, go on in this process. False: the child ran the test.
bool run_with_display();

}  // namespace pw::testing

/*
 * Lets a GUI test go on whether or not it was started on a display. With DISPLAY set the test body
 * runs in place; otherwise the same binary starts itself again under xvfb-run, filtered to the
 * current test, and the parent only reports the result. PW_GUI_CHILD links the two halves: it
 * stops a second restart, and it tells WindowManager that the display is private, so that it must
 * bring up openbox itself.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>

#include "support/owned_files.hpp"
#include "support/process.hpp"
#include "testing/framework_display.hpp"

namespace pw::testing {

bool run_with_display() {
    if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) return true;
    // The child must not start a child of its own: without this check a missing display would
    // restart the test without end.
    if (std::getenv("PW_GUI_CHILD")) {
        ADD_FAILURE() << "no display in the xvfb-run child";
        return false;
    }
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Needs a running test, as current_test_info() is null outside one. The filter "Suite.Name"
    // keeps the child to this single test.
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ProcessOptions opts;
    opts.extra_env = {{"PW_GUI_CHILD", "1"},
                      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                      {"LIBGL_ALWAYS_SOFTWARE", "1"},
                      {"NO_AT_BRIDGE", "1"},
                      {"GTK_A11Y", "none"},
                      // GTK and WebKit keep caches for the life of the process.
                      {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}};
    auto out = run_process({"xvfb-run", "-a", "-s", "-screen 0 1400x1000x24", self.string(),
                            "--gtest_filter=" + filter},
                           opts);
    if (!out) {
        ADD_FAILURE() << "xvfb-run could not start: " << out.error().message;
        return false;
    }
    std::string text = out->stdout_text + out->stderr_text;
    // The child's output is shown only on failure. The result is false either way, since the test
    // body has already run over there.
    if (out->exit_code != 0) ADD_FAILURE() << "the test failed under xvfb-run:\n" << text;
    return false;
}

namespace {

// The root window names a window manager (_NET_SUPPORTING_WM_CHECK).
bool window_manager_present() {
    auto out = run_process({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    // A root window without the property gives no window id, so the text is checked as well as the
    // exit code.
    return out && out->exit_code == 0 && out->stdout_text.find("window id #") != std::string::npos;
}

}  // namespace

WindowManager::WindowManager() {
    if (!std::getenv("PW_GUI_CHILD")) {
        // Here pid_ stays -1 and config_ empty, which leaves the destructor nothing to stop or
        // remove.
        ready_ = window_manager_present();
        if (!ready_) ADD_FAILURE() << "no window manager on this display";
        return;
    }
    // Its defaults, less the iconify animation that moves the window about for a while.
    config_ = std::filesystem::temp_directory_path() / ("pw-openbox-" + std::to_string(::getpid()) + ".xml");
    if (FILE* f = std::fopen(config_.c_str(), "w")) {
        std::fputs("<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                   "<theme><animateIconify>no</animateIconify></theme></openbox_config>\n",
                   f);
        std::fclose(f);
    }
    // What openbox says goes to a file of its own, shown if it ends at once; under load it
    // has been seen to end at once now and then, so it gets a few starts.
    const std::filesystem::path said = config_.string() + ".log";
    std::string ended;
    // Another start happens only after openbox has ended and been reaped; one that still runs
    // leaves the loop through the break below.
    for (int start = 0; start < 3 && !ready_; ++start) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(devnull, 0);
            ::dup2(out >= 0 ? out : devnull, 1);
            ::dup2(out >= 0 ? out : devnull, 2);
            ::execlp("openbox", "openbox", "--sm-disable", "--config-file", config_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot start openbox";
            return;
        }
        // 500 rounds with a 20 ms sleep give the 10 s named in the last message, plus the time the
        // xprop runs take.
        for (int i = 0; i < 500 && !ready_ && pid_ > 0; ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // The process is reaped, so its number may be used again: -1 keeps the destructor
                // from signalling a stranger.
                pid_ = -1;
                const std::string text = pw::read_file(said).value_or("");
                // Exit code 127 is what the child above returns when execlp fails.
                const std::string how = WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                                        : "exit code " + std::to_string(WEXITSTATUS(st));
                ended += "openbox ended at once (" + how + "): " + text + "\n";
                break;
            }
            ready_ = window_manager_present();
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) break;  // running: ready, or not within the time
    }
    std::error_code ec;
    // An openbox that is still running keeps its open descriptor; only the name goes away.
    std::filesystem::remove(said, ec);
    if (!ready_ && pid_ < 0) {
        ADD_FAILURE() << ended << "(is the openbox package installed?)";
        return;
    }
    if (!ready_) ADD_FAILURE() << "openbox did not take the display within 10 s";
}

WindowManager::~WindowManager() {
    // Waiting after SIGTERM leaves no zombie, and openbox is gone before its configuration file is
    // removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    if (!config_.empty()) std::filesystem::remove(config_, ec);
}

}  // namespace pw::testing

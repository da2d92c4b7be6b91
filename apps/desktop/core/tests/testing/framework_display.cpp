#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "support/process.hpp"
#include "testing/framework_display.hpp"

namespace pw::testing {

bool run_with_display() {
    if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) return true;
    if (std::getenv("PW_GUI_CHILD")) {
        ADD_FAILURE() << "no display in the xvfb-run child";
        return false;
    }
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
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
    if (out->exit_code != 0) ADD_FAILURE() << "the test failed under xvfb-run:\n" << text;
    return false;
}

}  // namespace pw::testing

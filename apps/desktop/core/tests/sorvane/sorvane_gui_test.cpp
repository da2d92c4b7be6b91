// Test kind: gui
// The trust prompt under a real X server: Enter confirms, Escape cancels.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

#include "support/base64.hpp"
#include "testing/sorvane_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/xvfb.hpp"

namespace fs = std::filesystem;

namespace {

// Puts the program name in front of the arguments and hands DISPLAY over with the process options,
// so the tool acts on the given server and not on the desktop of whoever runs the tests.
pw::Result<pw::ProcessOutput> xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return pw::run_process(args, pw::ProcessOptions{{{"DISPLAY", display}}});
}

enum class Form { der, pem, bare_base64, one_line_pem };

// All four forms carry the same certificate: the two Base64 forms are encoded from the DER bytes
// here, so a case differs from its neighbours in wrapping alone. The bare form ends in a newline,
// the one-line PEM has no line break at all.
std::string certificate_file(const pw::testing::SelfSigned& cert, Form form) {
    switch (form) {
        case Form::der: return cert.der;
        case Form::pem: return cert.pem;
        case Form::bare_base64: return pw::base64_encode(cert.der) + "\n";
        case Form::one_line_pem:
            return "-----BEGIN CERTIFICATE-----" + pw::base64_encode(cert.der) + "-----END CERTIFICATE-----";
    }
    return {};
}

// A display that no X server serves.
std::string absent_display() {
    // Takes the first number from 77 up without a socket file: if X77 exists and X78 does not, the
    // result is ":78". Nothing reserves the number, it is merely free at the time of the check.
    for (int n = 77;; ++n)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
}

struct Case {
    // Becomes the last part of the test's name, so it has to be unique in the suite and made of
    // letters, digits or underscores.
    const char* name;
    Form form;
    bool display_argument;  // an extra "--display=" argument naming a display that is not there
    const char* key;
    // Expected exit code; 0 also turns on the check of the recorded trust settings.
    int status;
    const char* out;
    // Looked for anywhere in stderr, while `out` has to equal stdout as a whole. An empty string
    // here matches whatever stderr holds.
    const char* err;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SorvaneGui : public ::testing::TestWithParam<Case> {};

TEST_P(SorvaneGui, KeyAnswersThePanel) {
    const Case& c = GetParam();
    pw::testing::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    pw::testing::TempDir tmp{"sorvane-gui"};
    const fs::path dir = tmp.path();
    auto cert = pw::testing::make_self_signed("Sorvane Panel CA");
    auto path = pw::testing::write_temp_file(dir, "ca.crt", certificate_file(cert, c.form));
    // TMPDIR gets a directory of its own, so that the emptiness check at the end sees nothing but
    // what the run left behind.
    fs::create_directories(dir / "tmp");
    const std::vector<std::pair<std::string, std::string>> env{
        {"DISPLAY", x.display()},
        {"HOME", dir.string()},
        {"TMPDIR", (dir / "tmp").string()},
        {"PONDWISP_SECURITY_DIR", (dir / "keychains").string()},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"LSAN_OPTIONS", "suppressions=" PW_SOURCE_DIR "/apps/desktop/core/tests/lsan_gui.supp:print_suppressions=0"}};
    std::vector<std::string> args{path.string()};
    // DISPLAY still names the running Xvfb. If the argument were obeyed, the panel would be sought
    // on a display without a server and the window search below would find nothing.
    if (c.display_argument) args.push_back("--display=" + absent_display());

    // Runs on a second thread because the panel waits for the key sent from this one. The future
    // is declared after `args` and `env`, and its destructor waits for the task, so the captured
    // references stay valid even when an assertion leaves the test early.
    auto run = std::async(std::launch::async, [&] { return pw::testing::run_sorvane(args, env); });

    // The dialog appears; focus it and press the key through XTEST.
    auto found = xdotool(x.display(), {"search", "--sync", "--onlyvisible", "--name", "^Certificate Trust$"});
    ASSERT_TRUE(found && found->success()) << (found ? found->stderr_text : found.error().message);
    // The search prints one window id per line and the first is used: "41\n57\n" gives "41".
    std::string win = found->stdout_text.substr(0, found->stdout_text.find('\n'));
    // The screenshot is an aid for people; its result is dropped, so the test does not depend on
    // it.
    auto shot = pw::run_process({"import", "-display", x.display(), "-window", "root",
                                 std::string(PW_TEST_ARTIFACTS) + "/sorvane-panel.png"});
    (void)shot;
    // The key goes to whichever window has the focus, so the focus must be set, and waited for,
    // before the key is sent.
    ASSERT_TRUE(xdotool(x.display(), {"windowfocus", "--sync", win}));
    ASSERT_TRUE(xdotool(x.display(), {"key", c.key}));

    // Bounds the wait, since get() alone would block for as long as the panel stays open.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto out = run.get();
    EXPECT_EQ(out.exit_code, c.status) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, c.out);
    EXPECT_NE(out.stderr_text.find(c.err), std::string::npos) << out.stderr_text;

    // A confirmation records the trust where the keychain tool keeps the user's settings.
    auto security = fs::path(PW_TOOLS_DIR) / "security";
    // The dump uses the same HOME and PONDWISP_SECURITY_DIR as the run, otherwise it would read
    // other settings than those just written.
    if (c.status == 0) {
        auto dump = pw::run_process({security.string(), "dump-trust-settings"},
                                    pw::ProcessOptions{{{"HOME", dir.string()},
                                                        {"PONDWISP_SECURITY_DIR", (dir / "keychains").string()}}});
        ASSERT_TRUE(dump);
        EXPECT_NE(dump->stdout_text.find("Sorvane Panel CA"), std::string::npos) << dump->stdout_text;
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the certificate handed to the keychain tool is removed";
}

INSTANTIATE_TEST_SUITE_P(Keys, SorvaneGui,
                         ::testing::Values(Case{"DerEnter", Form::der, false, "Return", 0, "SUCCESS\n", ""},
                                           Case{"DerEscape", Form::der, false, "Escape", 1, "", "CANCELLED\n"},
                                           Case{"PemEnter", Form::pem, false, "Return", 0, "SUCCESS\n", ""},
                                           Case{"PemEscape", Form::pem, false, "Escape", 1, "", "CANCELLED\n"},
                                           Case{"BareBase64Enter", Form::bare_base64, false, "Return", 0, "SUCCESS\n", ""},
                                           Case{"OneLinePemEnter", Form::one_line_pem, false, "Return", 0, "SUCCESS\n", ""},
                                           Case{"DisplayArgumentIgnored", Form::der, true, "Return", 0, "SUCCESS\n", ""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

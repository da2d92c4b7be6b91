// Test kind: e2e
// The Settings screen's "Check for Updates" -> "Update Now" path in Chromium through the test
// bridge, against a loopback HTTPS update server with a CA and a key pair made here: the copy
// of a program file is replaced, the progress reaches the page in order, and the restart is
// asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "testing/updater_server.hpp"

namespace pw {
namespace {

// Serves a signed manifest and payload, then runs a node script that gets the test bridge's path
// and the updater settings as arguments. The script prints a JSON report of what the page saw, and
// the test compares it with the program file on disk and the server's request log. Server answers,
// CA file and program file must all be in place before the script starts, because run_process
// returns only with its finished output. Without node or Chromium the test is skipped.
TEST(UpdaterEndToEnd, SettingsScreenInstallsTheUpdateAndRestarts) {
    if (!find_program("node") || !std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "node or chromium is not installed";
    auto ca = testing::TestCa::create();
    testing::UpdateServer server(ca);
    auto signer = testing::TestSigner::generate();
    testing::TempDir dir{"pw-update-e2e"};
    auto program = dir / "pondwisp-desktop";
    // A small shell script plays the installed program. It is made executable so that the mode
    // check at the end can show that the replacement is too.
    testing::spit(program, "#!/bin/sh\necho 0.1.30\n");
    ::chmod(program.c_str(), 0755);
    // The updater runs in another process here, so it gets the CA as a file path.
    testing::spit(dir / "ca.pem", ca.cert_pem);

    std::string payload = "#!/bin/sh\necho 0.1.31\n#";
    // The padding follows the "#" and is therefore a shell comment, which keeps the payload a
    // valid script. 300 * 1024 is the 307200 announced in the Started message.
    payload.resize(300 * 1024, '.');
    ordered_json manifest = {
        {"version", "0.1.31"},
        {"notes", "Faster tunnels"},
        {"pub_date", "2026-12-16T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server.url("/pondwisp-desktop")}, {"signature", base64_encode(signer.sign(payload))}}}}}};
    server.set("/update.json", {200, manifest.dump()});
    server.set("/pondwisp-desktop", {200, payload});

    std::filesystem::create_directories(PW_TEST_ARTIFACTS);
    // The environment turns off the address sanitizer's leak check for the child processes and
    // keeps Playwright from downloading a browser.
    auto run = run_process({"node", std::string(PW_SOURCE_DIR) + "/apps/desktop/interface/e2e/update-flow.mjs",
                            std::string(PW_BIN_DIR) + "/pondwisp-testbridge", (dir / "data").string(),
                            std::string(PW_TEST_ARTIFACTS) + "/e2e-settings-update.png",
                            "--updater-endpoint", server.url("/update.json"), "--updater-pubkey",
                            signer.public_key_setting(), "--updater-ca", (dir / "ca.pem").string(),
                            "--updater-target", program.string()},
                           {{{"ASAN_OPTIONS", "detect_leaks=0"}, {"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"}}});
    ASSERT_TRUE(run) << run.error().message;
    // The last marker counts, so log output before the report does no harm. The marker is 12
    // characters long with its space, hence the offset below.
    auto at = run->stdout_text.rfind("UPDATE-FLOW ");
    ASSERT_NE(at, std::string::npos) << run->stdout_text << run->stderr_text;
    auto report = parse_json(std::string_view(run->stdout_text).substr(at + 12));
    ASSERT_TRUE(report) << run->stdout_text;
    // Checked after parsing, so that a failed run shows the whole report.
    ASSERT_EQ(run->exit_code, 0) << report->dump(2);

    EXPECT_EQ((*report)["steps"], ordered_json::parse(R"(["settings","available","restarting"])"));
    EXPECT_EQ((*report)["toasts"], ordered_json::parse(R"(["Update v0.1.31 available"])"));
    EXPECT_EQ((*report)["restartRequested"], true);
    EXPECT_TRUE((*report)["pageErrors"].empty()) << report->dump(2);
    EXPECT_TRUE((*report)["outside"].empty()) << report->dump(2);

    // The channel's messages as the page received them: Started, every piece, Finished.
    auto& channel = (*report)["channel"];
    ASSERT_GE(channel.size(), 3u) << report->dump(2);
    EXPECT_EQ(channel.front(), ordered_json::parse(R"({"event":"Started","data":{"contentLength":307200}})"));
    EXPECT_EQ(channel.back(), ordered_json::parse(R"({"event":"Finished"})"));
    std::uint64_t sum = 0;
    // Leaves out the first and last message. The size of the pieces is not fixed, only their order
    // and their sum.
    for (std::size_t i = 1; i + 1 < channel.size(); ++i) {
        ASSERT_EQ(channel[i]["event"], "Progress");
        sum += channel[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, payload.size());

    EXPECT_EQ(testing::slurp(program), payload);
    EXPECT_EQ(testing::file_mode(program), 0755u);
    // One request for each file, in this order: the install neither fetches the manifest again nor
    // downloads twice.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/update.json", "/pondwisp-desktop"}));
}

}  // namespace
}  // namespace pw

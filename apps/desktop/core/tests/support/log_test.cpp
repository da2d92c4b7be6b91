/*
 * Checks how a filter string selects a level per target and how log lines look on stdout. The
 * filter rules are tested directly through log_level_for. Three of the line tests depend on
 * environment variables, so they run twice: in the calling process in_fresh_process starts a copy
 * of the program limited to that one test, and the checks after it run in the copy alone.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "support/process.hpp"

using spdlog::level::level_enum;
namespace lv = spdlog::level;

namespace {

// Logging reads its settings once per process, so each of these cases runs alone in a fresh
// copy of this program with `env_args` (for env(1): "-u NAME" or "NAME=value"). True inside
// that copy, where the case's checks run; in the calling test the copy must pass.
bool in_fresh_process(std::vector<std::string> env_args) {
    if (std::getenv("PW_LOG_TEST_COPY")) return true;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv{"env"};
    // env accepts options such as -u before assignments only, so the caller's arguments go ahead
    // of the marker.
    argv.insert(argv.end(), env_args.begin(), env_args.end());
    argv.push_back("PW_LOG_TEST_COPY=1");
    // The link is resolved here because env would find itself behind /proc/self/exe.
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    auto run = pw::run_process(argv);
    // Exit code 0 is not enough, as a filter that matches nothing also succeeds; the summary has
    // to name one passed test.
    EXPECT_TRUE(run && run->exit_code == 0 && run->stdout_text.find("[  PASSED  ] 1 test.") != std::string::npos)
        << (run ? run->stdout_text + run->stderr_text : run.error().message);
    return false;
}

}  // namespace

TEST(LogFilter, DirectivesPickTheLevelOfATarget) {
    const char* svc = "pondwisp_desktop_lib::services::proxy_service";
    // A bare level is the default for targets without a closer directive, and error applies when
    // there is none. Among matching targets the longest wins whatever the order, a target without
    // a level means trace, and parts that make no sense are skipped while the others still count.
    const struct {
        const char* directives;
        const char* target;
        level_enum level;
    } cases[] = {
        {"", svc, lv::err},
        {"nonsense", "other", lv::err},
        {"bogus=loud", svc, lv::err},
        {"info", svc, lv::info},
        {"INFO", svc, lv::info},
        {"debug", svc, lv::debug},
        {"warn", svc, lv::warn},
        {"trace", svc, lv::trace},
        {"off", svc, lv::off},
        {"pondwisp_desktop_lib=debug", svc, lv::debug},
        {"pondwisp_desktop_lib=debug", "other_crate", lv::err},
        {"warn,pondwisp_desktop_lib=debug", "other_crate", lv::warn},
        {"pondwisp_desktop_lib=debug,pondwisp_desktop_lib::services=warn", svc, lv::warn},
        {"pondwisp_desktop_lib::services=warn,pondwisp_desktop_lib=debug", svc, lv::warn},
        {"pondwisp_desktop_lib::services::proxy_service=trace", svc, lv::trace},
        {"pondwisp_desktop=info", svc, lv::err},  // a prefix only at a path boundary
        {"pondwisp_desktop_lib", svc, lv::trace},
        {" info , nonsense ", svc, lv::info},
        {"info,pondwisp_desktop_lib=bogus", svc, lv::info},
        {"=debug", svc, lv::err},
    };
    for (auto& c : cases)
        EXPECT_EQ(pw::log_level_for(c.directives, c.target), c.level)
            << "'" << c.directives << "' for " << c.target;
}

TEST(LogLine, UtcTimeLevelTargetMessageWithoutColour) {
    // The filter lets debug through for commands but not for services, and Tokyo's nine-hour
    // offset would expose a stamp in local time.
    if (!in_fresh_process({"NO_COLOR=1", "PONDWISP_LOG=info,pondwisp_desktop_lib::commands=debug", "TZ=Asia/Tokyo"}))
        return;
    testing::internal::CaptureStdout();
    auto& proxy = pw::logger("pondwisp_desktop_lib::services::proxy_service");
    proxy.info("Proxy listening on {}", 8080);
    proxy.debug("not shown");
    proxy.warn("careful");
    proxy.error("broken: {}", "cause");
    pw::logger("pondwisp_desktop_lib::commands::domains").debug("shown");
    auto now = std::chrono::system_clock::now();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    // Groups: time to the second, level, target, message. The fraction stays outside the first
    // group, which strptime reads below.
    static const std::regex line(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{6}Z +(ERROR|WARN|INFO|DEBUG) ([a-z_:]+): (.*))");
    std::vector<std::string> levels, targets, messages;
    std::string first_time;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "every event ends its line";
        std::string l = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        if (first_time.empty()) first_time = m[1];
        levels.push_back(m[2]);
        targets.push_back(m[3]);
        messages.push_back(m[4]);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARN", "ERROR", "DEBUG"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"Proxy listening on 8080", "careful", "broken: cause", "shown"}));
    EXPECT_EQ(targets[0], "pondwisp_desktop_lib::services::proxy_service");
    EXPECT_EQ(targets[3], "pondwisp_desktop_lib::commands::domains");

    // The stamp is UTC whatever the local zone.
    std::tm tm{};
    ASSERT_NE(strptime(first_time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    // timegm takes the fields as UTC. A Tokyo stamp would be 32400 s off, far beyond the 120 s
    // allowed for a slow run.
    auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm));
    EXPECT_LT(std::chrono::abs(now - stamp), std::chrono::seconds(120));
}

TEST(LogLine, OnlyErrorsWhenTheFilterIsUnset) {
    // Colour is off so that no escape code splits the level, target and message searched for
    // below.
    if (!in_fresh_process({"-u", "PONDWISP_LOG", "NO_COLOR=1"})) return;
    testing::internal::CaptureStdout();
    auto& l = pw::logger("pondwisp_desktop_lib::services");
    l.warn("hidden warn");
    l.info("hidden info");
    l.error("visible");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR pondwisp_desktop_lib::services: visible\n"), std::string::npos) << out;
}

TEST(LogLine, ColouredWhenNoColorIsEmpty) {
    // A NO_COLOR that is set but empty counts as unset, so escape codes must appear.
    if (!in_fresh_process({"-u", "PONDWISP_LOG", "NO_COLOR="})) return;
    testing::internal::CaptureStdout();
    pw::logger("pondwisp_desktop_lib").error("red");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
    EXPECT_NE(out.find("pondwisp_desktop_lib: red"), std::string::npos) << out;
}

TEST(LogLine, SameTargetSameLogger) {
    auto& a = pw::logger("pondwisp_desktop_lib::x");
    auto& b = pw::logger("pondwisp_desktop_lib::x");
    EXPECT_EQ(&a, &b);
    // Nothing is asserted here: repeated initialisation, after loggers exist, just has to come
    // back without an exception or crash.
    pw::init_logging();
    pw::init_logging();
}

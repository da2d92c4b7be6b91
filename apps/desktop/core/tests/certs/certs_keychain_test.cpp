// Test kind: integration
#include "certs/cert_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "support/process.hpp"
#include "testing/files.hpp"
#include "support/log_targets.hpp"

namespace fs = std::filesystem;
using namespace pw;
using namespace pw::testing;

namespace {

constexpr std::string_view kTarget = pw::log_targets::kCertService;
const std::string kName = "PondWisp Local Development CA";
const std::string kSys = "/Library/Keychains/System.keychain";

// A tools directory whose `security` and `osascript` record their argv (one line per run,
// arguments separated by '|') and then run the stand-ins. PW_CERTS_FAIL_DELETE makes a
// delete-certificate fail with a permissions error.
struct Keychain : ::testing::Test {
    // Must stay the first member: the paths below are built from it in declaration order, and it
    // is destroyed last, after the service and the log capture.
    TempDir tmp{"pw-certs-test"};
    fs::path tools = tmp.path() / "tools";
    fs::path runlog = tmp.path() / "runs.log";
    fs::path home = tmp.path() / "home";
    std::string login;
    // Empty until SetUp has a successful init to move in, because init can fail and returns a
    // result.
    std::optional<CertService> svc;
    std::optional<LogCapture> log;

    void write_tool(const std::string& name, bool present = true) {
        fs::create_directories(tools);
        auto p = tools / name;
        // Arguments are passed to printf as data, so a percent sign in one is written literally.
        // The program's name is not recorded: "security find-certificate -c X" leaves the line
        // "find-certificate|-c|X|".
        std::string script = "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s|' \"$a\"; done >> '" + runlog.string() + "'\n"
                             "echo >> '" + runlog.string() + "'\n";
        if (name == "security")
            script += "if [ -n \"$PW_CERTS_FAIL_DELETE\" ] && [ \"$1\" = delete-certificate ]; then\n"
                      "  echo 'security: SecKeychainItemDelete: Write permissions error.' >&2; exit 1; fi\n";
        script += "exec '" + (fs::path(PW_TOOLS_DIR) / name).string() + "' \"$@\"\n";
        if (!present) return;
        spit(p, script);
        ::chmod(p.c_str(), 0755);
    }

    void SetUp() override {
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PONDWISP_SECURITY_DIR", (tmp.path() / "keychains").c_str(), 1);
        ::unsetenv("PONDWISP_SECURITY_AUTH");
        ::setenv("PONDWISP_OSASCRIPT_ADMIN", "direct", 1);
        ::unsetenv("PW_CERTS_FAIL_DELETE");
        // Has to equal the path the service derives from HOME, because the expected argument lists
        // are compared as exact text.
        login = home.string() + "/Library/Keychains/login.keychain-db";
        write_tool("security");
        write_tool("osascript");
        // From here on the service finds the recording wrappers instead of the system's own
        // programs.
        pw::set_tools_dir(tools);
        CertServiceConfig cfg;
        // Keeps this test away from the default mirror, a fixed path under /tmp shared by
        // everything on the machine.
        cfg.mirror_dir = tmp.path() / "mirror";
        cfg.trust_pause = std::chrono::milliseconds(1);
        auto s = CertService::init(tmp.path() / "data", cfg);
        ASSERT_TRUE(s) << s.error().message;
        svc.emplace(std::move(*s));
        // Capture starts after init, so the exact comparisons of log lines see only what the
        // tested calls write.
        log.emplace(kTarget);
    }

    // Returns one string per recorded run, oldest first. A line counts only once its newline is
    // there, and a run without arguments gives an empty string.
    std::vector<std::string> runs() {
        std::vector<std::string> out;
        std::string all = slurp(runlog), line;
        for (char c : all) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }
    // Clears the runs and the log together, so that preparation through the service does not count
    // in the comparison that follows. The wrappers append with >> and so create the file again on
    // their next run.
    void reset_runs() {
        fs::remove(runlog);
        log->clear();
    }
    // Runs the security stand-in directly (not recorded).
    int security(std::vector<std::string> args) {
        // The full path leads past the wrapper, so these calls are not recorded and
        // PW_CERTS_FAIL_DELETE does not affect them.
        args.insert(args.begin(), (fs::path(PW_TOOLS_DIR) / "security").string());
        auto r = pw::run_process(args);
        EXPECT_TRUE(r);
        // A process that could not be started gives -1, which no caller can take for success.
        return r ? r->exit_code : -1;
    }
    std::string ca_file() { return svc->ca_cert_path().string(); }
    bool in_keychain(const std::string& kc) { return security({"find-certificate", "-c", kName, kc}) == 0; }
};

// Builds the line a wrapper records, with the bar after the last argument too: {"-e", "x"} becomes
// "-e|x|".
std::string argv(std::initializer_list<std::string> parts) {
    std::string s;
    for (auto& p : parts) s += p + "|";
    return s;
}

}  // namespace

TEST(KeychainValues, LoginPathAndAdminScript) {
    ::setenv("HOME", "/Users/dev", 1);
    // These cases change HOME for the whole process. The fixture's SetUp sets it again for the
    // tests that need it.
    EXPECT_EQ(login_keychain_path(), "/Users/dev/Library/Keychains/login.keychain-db");
    ::unsetenv("HOME");
    EXPECT_EQ(login_keychain_path(), "/Library/Keychains/login.keychain-db");
    ::setenv("HOME", "/home/\xff", 1);
    // The byte 0xff cannot occur in valid UTF-8. Such a HOME is treated like an unset one, which
    // leaves the path without a home in front.
    EXPECT_EQ(login_keychain_path(), "/Library/Keychains/login.keychain-db");
    EXPECT_EQ(system_delete_script(),
              "do shell script \"security delete-certificate -c 'PondWisp Local Development CA' "
              "/Library/Keychains/System.keychain\" with administrator privileges");
    // The length fixes the spacing and quoting as well: 17 characters up to the opening quote, 97
    // for the command and 31 from the closing quote on make 145.
    EXPECT_EQ(system_delete_script().size(), 145u);
}

// A lookup that finds no certificate settles the answer, so the trust settings are not read at
// all.
TEST_F(Keychain, UntrustedCaNeedsOneRun) {
    EXPECT_FALSE(svc->is_ca_trusted());
    EXPECT_EQ(runs(), (std::vector<std::string>{argv({"find-certificate", "-c", kName, "-a"})}));
    EXPECT_TRUE(log->has("DEBUG CA certificate not found in keychain"));
}

// The old copy is deleted first because adding a certificate the keychain already holds fails. On
// this first call there is nothing to delete, and the failing delete must not stop the two steps
// after it.
TEST_F(Keychain, TrustThenTrusted) {
    auto r = svc->trust_ca_in_keychain();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(runs(), (std::vector<std::string>{
                          argv({"delete-certificate", "-c", kName, login}),
                          argv({"add-certificates", "-k", login, ca_file()}),
                          argv({"add-trusted-cert", "-r", "trustRoot", "-k", login, ca_file()}),
                      }));
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO Adding certificate to login keychain",
                                                      "INFO Setting trust settings for certificate",
                                                      "INFO Certificate trusted successfully in login keychain"}));
    reset_runs();
    EXPECT_TRUE(svc->is_ca_trusted());
    // The three runs are the lookup, the admin trust settings and then the user's, which are read
    // only because the admin ones have no match.
    EXPECT_EQ(runs().size(), 3u);  // user trust settings only
    EXPECT_TRUE(log->has("DEBUG CA has user trust settings"));

    // Trusting again replaces the login copy; still one copy, still trusted.
    ASSERT_TRUE(svc->trust_ca_in_keychain());
    EXPECT_TRUE(svc->is_ca_trusted());
}

// Admin settings are asked for before the user's, so a match there makes the third run
// unnecessary.
TEST_F(Keychain, AdminTrustAnswersAfterTwoRuns) {
    ASSERT_EQ(security({"add-certificates", "-k", login, ca_file()}), 0);
    ASSERT_EQ(security({"add-trusted-cert", "-d", "-r", "trustRoot", "-k", login, ca_file()}), 0);
    EXPECT_TRUE(svc->is_ca_trusted());
    EXPECT_EQ(runs(), (std::vector<std::string>{argv({"find-certificate", "-c", kName, "-a"}),
                                                argv({"dump-trust-settings", "-d"})}));
    EXPECT_TRUE(log->has("DEBUG CA has trust settings"));
}

// A certificate in the keychain is not enough. Both kinds of trust settings are read before the
// answer is no.
TEST_F(Keychain, PresentWithoutTrustIsFalse) {
    ASSERT_EQ(security({"add-certificates", "-k", login, ca_file()}), 0);
    EXPECT_FALSE(svc->is_ca_trusted());
    EXPECT_EQ(runs().size(), 3u);
    EXPECT_TRUE(log->has("DEBUG CA found but no trust settings"));
}

// Covers a refused prompt, a plain failure, and a command that reports failure although the trust
// did get stored. The last counts as success, but without the usual success line in the log.
TEST_F(Keychain, TrustOutcomesOfTheAuthorization) {
    const struct {
        const char* auth;
        bool ok;
        const char* error;
        bool warned;
    } cases[] = {
        {"cancel", false, "User cancelled", false},
        {"fail", false, "Failed to trust certificate. Please try again.", true},
        {"fail-but-trusted", true, "", false},
    };
    for (const auto& c : cases) {
        // Each case starts from empty keychains, so a certificate or trust left by the case before
        // cannot decide this one.
        fs::remove_all(tmp.path() / "keychains");
        ::setenv("PONDWISP_SECURITY_AUTH", c.auth, 1);
        reset_runs();
        auto r = svc->trust_ca_in_keychain();
        ASSERT_EQ(r.has_value(), c.ok) << c.auth;
        if (!r) {
            EXPECT_EQ(r.error().message, c.error);
        }
        bool warned = false;
        // Only the start of the line is compared, as the rest is whatever the command printed.
        for (auto& l : log->lines()) warned = warned || l.starts_with("WARN Trust command output: ");
        EXPECT_EQ(warned, c.warned) << c.auth;
        EXPECT_FALSE(log->has("INFO Certificate trusted successfully in login keychain"));
    }
}

// The file is checked before the first command. Otherwise the opening delete could remove a good
// copy from the login keychain with nothing to put in its place.
TEST_F(Keychain, MissingCaFileRunsNothing) {
    fs::remove(svc->ca_cert_path());
    auto r = svc->trust_ca_in_keychain();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CA certificate not found");
    EXPECT_FALSE(fs::exists(runlog));
}

// The System keychain is searched without admin rights. Since nothing is found there, osascript is
// not run and the user sees no password prompt.
TEST_F(Keychain, UntrustFromTheLoginKeychainOnly) {
    ASSERT_TRUE(svc->trust_ca_in_keychain());
    reset_runs();
    auto r = svc->untrust_ca_from_keychain();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(runs(), (std::vector<std::string>{argv({"delete-certificate", "-c", kName, login}),
                                                argv({"find-certificate", "-c", kName, kSys})}));
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO CA certificate removed from login keychain"}));
    EXPECT_FALSE(svc->is_ca_trusted());
}

TEST_F(Keychain, UntrustWithASystemCopy) {
    ASSERT_TRUE(svc->trust_ca_in_keychain());
    ASSERT_EQ(security({"add-certificates", "-k", kSys, ca_file()}), 0);
    reset_runs();
    auto r = svc->untrust_ca_from_keychain();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(runs(), (std::vector<std::string>{argv({"delete-certificate", "-c", kName, login}),
                                                argv({"find-certificate", "-c", kName, kSys}),
                                                argv({"-e", system_delete_script()})}));
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO CA certificate removed from login keychain",
                                                      "INFO Certificate found in System keychain, need admin to remove",
                                                      "INFO CA certificate removed from System keychain"}));
    EXPECT_FALSE(in_keychain(kSys));
    EXPECT_FALSE(in_keychain(login));
}

// The two removals are separate steps with no rollback: the login copy is already gone when the
// prompt is cancelled, and only the System copy remains.
TEST_F(Keychain, UntrustCancelledAtTheAdminPromptKeepsTheLoginRemoval) {
    ASSERT_TRUE(svc->trust_ca_in_keychain());
    ASSERT_EQ(security({"add-certificates", "-k", kSys, ca_file()}), 0);
    ::setenv("PONDWISP_OSASCRIPT_ADMIN", "cancel", 1);
    auto r = svc->untrust_ca_from_keychain();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "User cancelled");
    EXPECT_FALSE(in_keychain(login));
    EXPECT_TRUE(in_keychain(kSys));
}

// With no copy in the login keychain the first delete finds nothing. That is logged at debug level
// and the work goes on to the System keychain, whose failure is the one reported.
TEST_F(Keychain, UntrustWhenTheAdminDeletionFails) {
    ASSERT_EQ(security({"add-certificates", "-k", kSys, ca_file()}), 0);
    ::setenv("PONDWISP_OSASCRIPT_ADMIN", "deny", 1);
    auto r = svc->untrust_ca_from_keychain();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to remove certificate from System keychain: ")) << r.error().message;
    EXPECT_NE(r.error().message.find("(-60007)"), std::string::npos);
    EXPECT_TRUE(log->has("DEBUG CA certificate was not in login keychain"));
}

TEST_F(Keychain, UntrustOfACaInNoKeychainSucceeds) {
    auto r = svc->untrust_ca_from_keychain();
    ASSERT_TRUE(r) << r.error().message;
    // The last lookup covers all keychains. It tells a CA that was never there, which is success,
    // from one that could not be removed.
    EXPECT_EQ(runs().size(), 3u);  // login-delete, system-find, find-any
    EXPECT_TRUE(log->has("DEBUG CA certificate was not in login keychain"));
}

// A failed delete alone gives only a warning. The error comes from the final lookup, which still
// finds the certificate.
TEST_F(Keychain, UntrustThatCannotRemoveTheLoginCopy) {
    ASSERT_TRUE(svc->trust_ca_in_keychain());
    ::setenv("PW_CERTS_FAIL_DELETE", "1", 1);
    log->clear();
    auto r = svc->untrust_ca_from_keychain();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Certificate could not be removed from keychain");
    // The program's error output is logged as it came, so the expected text ends in its newline.
    EXPECT_TRUE(log->has("WARN Failed to remove from login keychain: security: SecKeychainItemDelete: Write permissions error.\n"));
}

TEST_F(Keychain, ProgramsThatCannotStart) {
    fs::remove_all(tools);
    fs::create_directories(tools);  // neither program anywhere on the search path
    // Being unable to ask counts as not trusted: the caller gets false, and the reason appears
    // only in the log.
    EXPECT_FALSE(svc->is_ca_trusted());
    EXPECT_TRUE(log->has("DEBUG Failed to find certificate: No such file or directory (os error 2)"));

    log->clear();
    auto t = svc->trust_ca_in_keychain();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "Failed to run security command: No such file or directory (os error 2)");
    EXPECT_TRUE(log->has("ERROR Failed to run trust command: No such file or directory (os error 2)"));

    // Unlike trusting, removing reports success when security cannot be started.
    EXPECT_TRUE(svc->untrust_ca_from_keychain());

    // security present, osascript missing, the CA in the System keychain.
    write_tool("security");
    ASSERT_EQ(security({"add-certificates", "-k", kSys, ca_file()}), 0);
    auto u = svc->untrust_ca_from_keychain();
    ASSERT_FALSE(u);
    // This error can only come after the System lookup has found the copy, since osascript is not
    // needed before that.
    EXPECT_EQ(u.error().message, "Failed to run admin command: No such file or directory (os error 2)");
}

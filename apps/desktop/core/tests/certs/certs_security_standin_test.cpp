// Test kind: integration
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "certs/x509.hpp"
#include "support/process.hpp"
#include "testing/files.hpp"

namespace fs = std::filesystem;
using namespace pw::testing;

namespace {

// Checks the program that stands in for macOS's security command, on which the keychain tests
// rest. The fixture makes a new CA certificate, writes it as PEM and as DER, and sends the
// program's keychains to a temporary directory. Each call of run() starts a separate process, so
// what one command stores reaches the next only through files in that directory. The tests cover
// adding, finding, deleting, trusting and bad input, judged by exit code, output and stored state.
const std::string kName = "PondWisp Local Development CA";
const std::string kSys = "/Library/Keychains/System.keychain";

struct SecurityStandin : ::testing::Test {
    TempDir tmp{"pw-certs-test"};
    fs::path pem_file = tmp.path() / "ca.pem";
    fs::path der_file = tmp.path() / "ca.der";
    std::string login;

    // The variables are set in the test's own process and inherited by each program it starts, so
    // a test can change them between two runs.
    void SetUp() override {
        ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
        ::setenv("PONDWISP_SECURITY_DIR", (tmp.path() / "keychains").c_str(), 1);
        ::unsetenv("PONDWISP_SECURITY_AUTH");
        // Must match the path the program works out from HOME, as other keychain paths are
        // refused.
        login = (tmp.path() / "home").string() + "/Library/Keychains/login.keychain-db";
        auto key = pw::x509::generate_key();
        auto ca = pw::x509::make_ca(*key, pw::x509::CaProfile::fresh, std::time(nullptr));
        spit(pem_file, *pw::x509::certificate_pem(*ca));
        unsigned char* der = nullptr;
        // Given a null pointer, OpenSSL allocates the buffer itself and returns its length. The
        // caller then has to release it with OPENSSL_free.
        int n = i2d_X509(ca->get(), &der);
        // DER is binary and may contain zero bytes, so the length is given explicitly.
        spit(der_file, std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
        OPENSSL_free(der);
    }

    pw::ProcessOutput run(std::vector<std::string> args) {
        args.insert(args.begin(), (fs::path(PW_TOOLS_DIR) / "security").string());
        auto r = pw::run_process(args);
        EXPECT_TRUE(r);
        return r ? *r : pw::ProcessOutput{};
    }
    // Counts the places where the part occurs. The search resumes one character further on, so
    // overlapping matches count too: "aa" occurs twice in "aaa".
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
        return n;
    }
};

}  // namespace

// The keychain directory does not exist yet, and that has to read as empty. A missing certificate
// gives exit code 44, missing trust settings give 1.
TEST_F(SecurityStandin, EmptyKeychainsAnswerNotFound) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{"find-certificate", "-c", kName, "-a"}, 44, "could not be found"},
        {{"find-certificate", "-c", kName, kSys}, 44, "could not be found"},
        {{"delete-certificate", "-c", kName, login}, 44, "could not be found"},
        {{"dump-trust-settings"}, 1, "No Trust Settings were found."},
        {{"dump-trust-settings", "-d"}, 1, "No Trust Settings were found."},
    };
    for (const auto& c : cases) {
        auto out = run(c.args);
        EXPECT_EQ(out.exit_code, c.code) << c.args[0];
        EXPECT_NE(out.stderr_text.find(c.err), std::string::npos) << out.stderr_text;
        EXPECT_EQ(out.stdout_text, "");
    }
}

TEST_F(SecurityStandin, AddFindAndDelete) {
    EXPECT_EQ(run({"add-certificates", "-k", login, pem_file}).exit_code, 0);
    // Adding the same certificate twice fails, which is why the service deletes its old copy
    // before adding. The rule holds per keychain, so the System keychain still takes it.
    auto dup = run({"add-certificates", "-k", login, pem_file});
    EXPECT_EQ(dup.exit_code, 1);
    EXPECT_NE(dup.stderr_text.find("already exists"), std::string::npos);
    EXPECT_EQ(run({"add-certificates", "-k", kSys, der_file}).exit_code, 0);  // DER is read too

    auto all = run({"find-certificate", "-c", "Local Development", "-a"});  // names match by substring
    EXPECT_EQ(all.exit_code, 0);
    // One match in the login and one in the System keychain. Without -a the same search stops at
    // the first, so the later count is 1.
    EXPECT_EQ(count(all.stdout_text, "keychain: "), 2);
    EXPECT_NE(all.stdout_text.find("keychain: \"" + login + "\""), std::string::npos) << all.stdout_text;
    EXPECT_NE(all.stdout_text.find("\"labl\"<blob>=\"" + kName + "\""), std::string::npos);
    EXPECT_EQ(count(run({"find-certificate", "-c", kName}).stdout_text, "keychain: "), 1);
    EXPECT_EQ(run({"find-certificate", "-c", "Someone Else", "-a"}).exit_code, 44);

    EXPECT_EQ(run({"delete-certificate", "-c", kName, login}).exit_code, 0);
    EXPECT_EQ(run({"find-certificate", "-c", kName, login}).exit_code, 44);
    // Deleting touched only the keychain that was named.
    EXPECT_EQ(run({"find-certificate", "-c", kName, kSys}).exit_code, 0);
}

// A cancelled prompt leaves neither trust settings nor a certificate. An accepted one stores both,
// so no separate add-certificates is needed before it.
TEST_F(SecurityStandin, TrustSettingsAndAuthorization) {
    ::setenv("PONDWISP_SECURITY_AUTH", "cancel", 1);
    auto cancelled = run({"add-trusted-cert", "-r", "trustRoot", "-k", login, pem_file});
    EXPECT_EQ(cancelled.exit_code, 1);
    EXPECT_NE(cancelled.stderr_text.find("User canceled"), std::string::npos);
    EXPECT_NE(cancelled.stderr_text.find("-128"), std::string::npos);
    EXPECT_EQ(run({"dump-trust-settings"}).exit_code, 1);
    EXPECT_EQ(run({"find-certificate", "-c", kName, "-a"}).exit_code, 44);

    ::unsetenv("PONDWISP_SECURITY_AUTH");
    EXPECT_EQ(run({"add-trusted-cert", "-r", "trustRoot", "-k", login, pem_file}).exit_code, 0);
    auto user = run({"dump-trust-settings"});
    EXPECT_EQ(user.exit_code, 0);
    EXPECT_NE(user.stdout_text.find("Number of trusted certs = 1\nCert 0: " + kName + "\n"), std::string::npos)
        << user.stdout_text;
    EXPECT_EQ(run({"dump-trust-settings", "-d"}).exit_code, 1);  // admin settings are separate
    EXPECT_EQ(run({"find-certificate", "-c", kName, login}).exit_code, 0);

    // Deleting the certificate keeps its trust settings unless -t is given.
    EXPECT_EQ(run({"delete-certificate", "-c", kName, login}).exit_code, 0);
    EXPECT_EQ(run({"dump-trust-settings"}).exit_code, 0);
    EXPECT_EQ(run({"add-trusted-cert", "-r", "trustRoot", "-k", login, pem_file}).exit_code, 0);
    EXPECT_EQ(run({"delete-certificate", "-t", "-c", kName, login}).exit_code, 0);
    // The certificate was trusted again just before, so it is the -t that clears the settings this
    // time.
    EXPECT_EQ(run({"dump-trust-settings"}).exit_code, 1);
}

TEST_F(SecurityStandin, BareLoginPathWhenHomeIsUnset) {
    ::unsetenv("HOME");
    // Without HOME the login keychain is known by this bare path, the same one the service falls
    // back to.
    EXPECT_EQ(run({"add-certificates", "-k", "/Library/Keychains/login.keychain-db", pem_file}).exit_code, 0);
    auto found = run({"find-certificate", "-c", kName, "/Library/Keychains/login.keychain-db"});
    EXPECT_EQ(found.exit_code, 0);
    EXPECT_NE(found.stdout_text.find("keychain: \"/Library/Keychains/login.keychain-db\""), std::string::npos);
}

TEST_F(SecurityStandin, BadInputChangesNothing) {
    ASSERT_EQ(run({"add-certificates", "-k", login, pem_file}).exit_code, 0);
    // Taken with one certificate stored, so that a command which emptied or rewrote the keychain
    // would be noticed.
    auto before = snapshot_tree(tmp.path() / "keychains");
    spit(tmp.path() / "junk.pem", "not a certificate");
    // Besides unknown commands and options, the list has a keychain outside the known ones, a file
    // that is no certificate, a missing file, a wrong trust result and a delete without a name.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"unknown-command"},
        {"find-certificate", "-x"},
        {"add-certificates", "-k", "/elsewhere/other.keychain", pem_file},
        {"add-certificates", "-k", login, (tmp.path() / "junk.pem").string()},
        {"add-certificates", "-k", login, (tmp.path() / "missing.pem").string()},
        {"add-trusted-cert", "-r", "bogus", "-k", login, pem_file},
        {"delete-certificate", login},
    };
    for (const auto& args : cases) {
        auto out = run(args);
        EXPECT_NE(out.exit_code, 0) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(out.stderr_text.empty());
    }
    EXPECT_EQ(snapshot_tree(tmp.path() / "keychains"), before);

    // A damaged store is reported and left as it is.
    spit(tmp.path() / "keychains" / "login.json", "{broken");
    // Treating the damaged file as empty would let this add succeed and overwrite what was there,
    // so it has to fail with the file unchanged.
    auto out = run({"add-certificates", "-k", login, pem_file});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.stderr_text.find("damaged"), std::string::npos);
    EXPECT_EQ(slurp(tmp.path() / "keychains" / "login.json"), "{broken");
}

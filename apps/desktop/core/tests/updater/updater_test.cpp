// Test kind: integration
// The updater against a loopback HTTPS server: checking the manifest, then downloading,
// verifying and installing over a copy of a program file.
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "support/base64.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/io_pool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/updater_server.hpp"
#include "updater/minisign.hpp"

namespace pw {
namespace {

using namespace std::chrono_literals;
using testing::UpdateServer;

const std::string kOld = "#!/bin/sh\necho old program\n";

// A payload of several pieces, so that progress arrives in more than one chunk.
std::string new_program() {
    // The trailing "#" turns the padding into a shell comment. The loop adds 27 characters at a
    // time and stops at or just above 204,800 bytes, a size the truncation and slow download tests
    // build on.
    std::string p = "#!/bin/sh\necho new program\n#";
    while (p.size() < 200 * 1024) p += "padding of the new program ";
    return p;
}

// Each test gets its own server, certificate authority, signing key and directory. SetUp publishes
// a valid update to 0.1.31, and a test then replaces single replies or settings to get the
// situation it needs.
class UpdaterTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the server needs the authority,
    // and the program path needs the directory. Keep these dependencies when adding a member.
    testing::IoPool pool;
    testing::TestCa ca = testing::TestCa::create();
    UpdateServer server{ca};
    testing::TestSigner signer = testing::TestSigner::generate();
    testing::TempDir dir{"pw-update"};
    std::filesystem::path program = dir / "pondwisp-desktop";
    std::string payload = new_program();

    // The program gets the uncommon mode 0751, so that an install which fell back to a default
    // mode would be noticed. The download URL answers with a redirect, which makes each ordinary
    // install follow one.
    void SetUp() override {
        testing::spit(program, kOld);
        ::chmod(program.c_str(), 0751);
        serve_manifest("0.1.31", server.url("/download/pondwisp-desktop"), base64_encode(signer.sign(payload)));
        server.set("/download/pondwisp-desktop", {302, "", {{"Location", "/files/pondwisp-desktop-0.1.31"}}});
        server.set("/files/pondwisp-desktop-0.1.31", {200, payload});
    }

    // Builds a manifest with two platforms. The darwin entry is a decoy with an unusable URL and
    // signature, so a check that picked the wrong entry could not go on to install anything.
    ordered_json manifest(const std::string& version, const std::string& url, const std::string& signature) {
        ordered_json m = ordered_json::object();
        m["version"] = version;
        m["notes"] = "Faster tunnels";
        m["pub_date"] = "2026-12-16T12:00:00Z";
        m["platforms"]["darwin-x86_64"] = {{"url", "https://example.invalid/mac"}, {"signature", "x"}};
        m["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
        return m;
    }
    void serve_manifest(const std::string& version, const std::string& url, const std::string& signature) {
        server.set("/update.json", {200, dump_json(manifest(version, url, signature))});
    }

    // A configuration that works against the fixture's server; tests take a fresh one and change
    // single fields. It trusts the fixture's own authority and the fixture's signing key.
    UpdaterConfig config() {
        UpdaterConfig c;
        c.endpoint = server.url("/update.json");
        c.pubkey = signer.public_key_setting();
        c.tls = ca.client_context();
        c.install_path = program;
        c.step_timeout = 10s;
        return c;
    }

    // Runs the check to its end on the pool and blocks until then. Success has two shapes: an
    // object describing a newer version, or JSON null when there is none.
    Result<ordered_json> check(Updater& u) { return pool.run(u.check()); }

    struct Installed {
        Result<void> result;
        std::vector<ordered_json> messages;
    };
    // Goes through check and install with one Updater, since the rid from the check is known only
    // to the updater that holds the update. The updater ends with this call, so nothing carries
    // over to the next one.
    Installed check_and_install(UpdaterConfig c) {
        Updater u(std::move(c));
        auto found = check(u);
        // A failed check is handed back as the install's result, so the caller must compare the
        // message to know which step failed.
        if (!found) return {std::unexpected(found.error()), {}};
        EXPECT_TRUE(found->is_object()) << found->dump();
        // EXPECT_TRUE records the failure but does not return, and a null answer has no rid to
        // read, so the function has to leave here by itself.
        if (!found->is_object()) return {fail("no update found"), {}};
        Installed out;
        // The callback writes to a local through a reference, which holds because the run blocks
        // until the install has ended.
        out.result = pool.run(u.download_and_install((*found)["rid"].get<std::uint64_t>(),
                                                     [&](const ordered_json& m) { out.messages.push_back(m); }));
        return out;
    }

    // Only the original program, unchanged, with its mode: nothing staged is left behind.
    void expect_untouched() {
        // An entry reads "file:", the mode in decimal, ":" and the content. Mode 0751 therefore
        // appears as 489, and a single entry means that no temporary file remained.
        auto tree = testing::snapshot_tree(dir.path());
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree.begin()->second, "file:" + std::to_string(0751) + ":" + kOld);
    }
};

TEST_F(UpdaterTest, FindsANewerVersion) {
    Updater u(config());
    auto found = check(u);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->is_object());
    EXPECT_TRUE((*found)["rid"].is_number_unsigned());
    // The configuration sets no current version, so 0.1.30 comes from the updater itself. When
    // that changes, the versions served in these tests have to move with it.
    EXPECT_EQ((*found)["currentVersion"], "0.1.30");
    EXPECT_EQ((*found)["version"], "0.1.31");
    EXPECT_EQ((*found)["date"], "2026-12-16T12:00:00Z");
    EXPECT_EQ((*found)["body"], "Faster tunnels");
    // The payload is signed a second time here, so the comparison holds only as long as signing
    // the same data gives the same text.
    EXPECT_EQ((*found)["rawJson"],
              manifest("0.1.31", server.url("/download/pondwisp-desktop"), base64_encode(signer.sign(payload))));
    // The rid names the update held for the install; a second check holds another.
    auto again = check(u);
    ASSERT_TRUE(again && again->is_object());
    EXPECT_NE((*again)["rid"], (*found)["rid"]);
}

TEST_F(UpdaterTest, FindsNothingWhenTheVersionIsNotNewer) {
    // The same version, an older patch, a pre-release of the current version and an older minor
    // line: none of them ranks above 0.1.30, and each must give null and not an error.
    for (const char* version : {"0.1.30", "0.1.29", "0.1.30-rc.1", "0.0.99"}) {
        serve_manifest(version, server.url("/download/pondwisp-desktop"), base64_encode(signer.sign(payload)));
        Updater u(config());
        auto found = check(u);
        ASSERT_TRUE(found) << version << ": " << found.error().message;
        EXPECT_TRUE(found->is_null()) << version;
    }
    // Four checks leave exactly four manifest requests, which also shows that nothing was
    // downloaded.
    EXPECT_EQ(server.requests(), std::vector<std::string>(4, "/update.json"));
}

TEST_F(UpdaterTest, InstallsTheVerifiedProgramWithProgressInOrder) {
    for (bool prehashed : {true, false}) {
        // Puts the old program back, so that the second round cannot pass on what the first one
        // installed.
        testing::spit(program, kOld);
        serve_manifest("0.1.31", server.url("/download/pondwisp-desktop"), base64_encode(signer.sign(payload, prehashed)));
        auto got = check_and_install(config());
        ASSERT_TRUE(got.result) << got.result.error().message;

        // The single entry shows that the new program took the old one's name and that no staged
        // copy stayed beside it.
        auto tree = testing::snapshot_tree(dir.path());
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree["pondwisp-desktop"], "file:" + std::to_string(0751) + ":" + payload) << "replaced in place, mode kept";

        auto& m = got.messages;
        // Four messages are the least that show progress in pieces: Started, two Progress messages
        // and Finished.
        ASSERT_GE(m.size(), 4u);
        EXPECT_EQ(m.front(), ordered_json::parse(R"({"event":"Started","data":{"contentLength":)" +
                                                 std::to_string(payload.size()) + "}}"));
        EXPECT_EQ(m.back(), ordered_json::parse(R"({"event":"Finished"})"));
        std::uint64_t sum = 0;
        // Skips the first and the last message. Each chunkLength is the size of one piece and not
        // a running total, so the pieces have to add up to the whole payload.
        for (std::size_t i = 1; i + 1 < m.size(); ++i) {
            ASSERT_EQ(m[i]["event"], "Progress") << m[i].dump();
            sum += m[i]["data"]["chunkLength"].get<std::uint64_t>();
        }
        EXPECT_EQ(sum, payload.size());
    }
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveTheProgramUntouched) {
    auto other = testing::TestSigner::generate();
    // The server stops after half of the payload. The expected error still names the full size, so
    // the announced length is what the received bytes are measured against.
    auto truncated = UpdateServer::Reply{200, payload};
    truncated.cut_after = payload.size() / 2;
    // Here extra bytes follow the complete payload. The content up to the announced length is the
    // signed one, so the surplus alone must cause the refusal.
    auto longer = UpdateServer::Reply{200, payload};
    longer.trailing = "and more";
    // Each case serves one signature and one reply. The tampered payload differs in a single byte
    // and keeps its length, so only the signature can reveal it; the empty payload has a matching
    // signature, so it must be refused for being empty.
    struct Case {
        std::string name;
        std::string signature;
        UpdateServer::Reply reply;
        std::string error;
        // Tells whether the payload is requested at all. A signature with another key id is
        // refused before the download, so that case expects no request.
        bool downloads = true;
    } cases[] = {
        {"tampered payload", base64_encode(signer.sign(payload)), {200, payload.substr(0, 100) + "X" + payload.substr(101)},
         "The update's signature does not match the downloaded file"},
        {"wrong key id", base64_encode(other.sign(payload)), {200, payload},
         "The update is signed with key " + minisign_key_id_text(other.key_id) + ", not with the configured key " +
             minisign_key_id_text(signer.key_id),
         false},
        {"truncated download", base64_encode(signer.sign(payload)), truncated,
         "Failed to download the update: the download ended after " + std::to_string(payload.size() / 2) + " of " +
             std::to_string(payload.size()) + " bytes"},
        {"longer than announced", base64_encode(signer.sign(payload)), longer,
         "Failed to download the update: the server sent more than the announced " + std::to_string(payload.size()) +
             " bytes"},
        {"redirected to plain HTTP", base64_encode(signer.sign(payload)),
         {302, "", {{"Location", "http://localhost:" + std::to_string(server.port()) + "/files/x"}}},
         "Failed to download the update: The server redirected to \"http://localhost:" + std::to_string(server.port()) +
             "/files/x\" is not an HTTPS URL"},
        {"empty payload", base64_encode(signer.sign("")), {200, ""}, "The downloaded update is empty"},
    };
    for (auto& c : cases) {
        serve_manifest("0.1.31", server.url("/payload"), c.signature);
        server.set("/payload", c.reply);
        // The request log grows over all the cases, so each one counts only what was added since
        // this point.
        auto before = server.requests().size();
        auto got = check_and_install(config());
        ASSERT_FALSE(got.result) << c.name;
        EXPECT_EQ(got.result.error().message, c.error) << c.name;
        // Checked after each case, so a leftover file is blamed on the case that left it.
        expect_untouched();
        auto requests = server.requests();
        // The refused redirect counts as one request as well: /payload is asked for once, and its
        // plain HTTP target is not followed.
        EXPECT_EQ(std::count(requests.begin() + static_cast<long>(before), requests.end(), "/payload"), c.downloads ? 1 : 0)
            << c.name;
    }
}

TEST_F(UpdaterTest, CheckFailsClosedWithAClearText) {
    auto stalled = UpdateServer::Reply{};
    stalled.stall = true;
    server.set("/stall.json", stalled);
    server.set("/to-http.json", {302, "", {{"Location", "http://localhost/update.json"}}});
    // 2 MiB is twice the limit of 1,048,576 bytes named in the expected error.
    server.set("/big.json", {200, std::string(2 * 1024 * 1024, ' ')});
    server.set("/not-json", {200, "<html>"});
    server.set("/no-linux.json", {200, R"({"version":"0.1.31","platforms":{"darwin-x86_64":{"url":"https://x/y","signature":"z"}}})"});
    server.set("/plain-url.json", {200, dump_json(manifest("0.1.31", "http://localhost/prog", base64_encode(signer.sign(payload))))});
    // This manifest has a bad version and no platforms. The expected error is the one about the
    // version, so the version has to be examined before the platform entry is looked up.
    server.set("/bad-version.json", {200, R"({"version":"0.1","platforms":{}})"});
    server.set("/bad-signature.json", {200, dump_json(manifest("0.1.31", server.url("/p"), "c2lnbmF0dXJl"))});
    // A second authority that did not issue the server's certificate; a client that trusts only
    // this one must refuse the connection.
    auto other_ca = testing::TestCa::create();
    auto port = std::to_string(server.port());

    // Each case edits a fresh working configuration, so just one thing is wrong at a time. The
    // lambdas refer to locals of this test and must not outlive it.
    struct Case {
        std::string name;
        std::function<void(UpdaterConfig&)> change;
        std::string error;
    } cases[] = {
        {"no public key", [](UpdaterConfig& c) { c.pubkey.clear(); }, "No update public key is configured"},
        {"bad public key", [](UpdaterConfig& c) { c.pubkey = "RWQ="; },
         "The update public key is not a minisign public key: the key is 2 bytes, not 42"},
        {"not a key at all", [](UpdaterConfig& c) { c.pubkey = "not a key"; },
         "The update public key is not a minisign public key: neither a minisign file nor Base64 text"},
        {"plain-HTTP endpoint", [&](UpdaterConfig& c) { c.endpoint = "http://localhost:" + port + "/update.json"; },
         "The update endpoint \"http://localhost:" + port + "/update.json\" is not an HTTPS URL"},
        {"redirected to plain HTTP", [&](UpdaterConfig& c) { c.endpoint = server.url("/to-http.json"); },
         "Failed to fetch the update manifest: The server redirected to \"http://localhost/update.json\" is not an HTTPS URL"},
        {"untrusted certificate", [&](UpdaterConfig& c) { c.tls = other_ca.client_context(); },
         "Failed to fetch the update manifest: the certificate of localhost is not trusted: "},
        {"host name mismatch", [&](UpdaterConfig& c) { c.endpoint = "https://127.0.0.1:" + port + "/update.json"; },
         "Failed to fetch the update manifest: the certificate of 127.0.0.1 is not trusted: IP address mismatch"},
        {"time limit", [&](UpdaterConfig& c) { c.endpoint = server.url("/stall.json"); c.step_timeout = 2000ms; },
         "Failed to fetch the update manifest: no answer from localhost:" + port + ": the connection to localhost timed out"},
        {"size cap", [&](UpdaterConfig& c) { c.endpoint = server.url("/big.json"); },
         "Failed to fetch the update manifest: the file is 2097152 bytes, above the limit of 1048576"},
        {"not found", [&](UpdaterConfig& c) { c.endpoint = server.url("/missing.json"); },
         "Failed to fetch the update manifest: the server answered 404 for " + server.url("/missing.json")},
        {"not JSON", [&](UpdaterConfig& c) { c.endpoint = server.url("/not-json"); },
         "The update manifest is not a JSON object: "},  // then the reader's description
        {"no entry for the platform", [&](UpdaterConfig& c) { c.endpoint = server.url("/no-linux.json"); },
         "The update manifest has no entry for linux-x86_64"},
        {"plain-HTTP download URL", [&](UpdaterConfig& c) { c.endpoint = server.url("/plain-url.json"); },
         "The update's download URL \"http://localhost/prog\" is not an HTTPS URL"},
        {"invalid version", [&](UpdaterConfig& c) { c.endpoint = server.url("/bad-version.json"); },
         "The update manifest's version is not valid: \"0.1\" is not a semantic version"},
        {"invalid signature", [&](UpdaterConfig& c) { c.endpoint = server.url("/bad-signature.json"); },
         "The update signature is not a minisign signature: the Base64 text does not hold a minisign file"},
    };
    for (auto& c : cases) {
        auto cfg = config();
        c.change(cfg);
        Updater u(cfg);
        auto found = check(u);
        ASSERT_FALSE(found) << c.name << ": " << (found ? found->dump() : "");
        // An expected text ending in ": " is only a beginning, used where the rest is a
        // description from the JSON reader or the TLS side. The other texts must match completely.
        if (c.error.ends_with(": ")) EXPECT_TRUE(found.error().message.starts_with(c.error)) << found.error().message;
        else EXPECT_EQ(found.error().message, c.error) << c.name;
    }
    expect_untouched();
}

TEST_F(UpdaterTest, ASlowDownloadEndsAtItsDeadlineAndTheNextInstallWorks) {
    auto dripping = UpdateServer::Reply{200, payload};
    dripping.piece = 3000;
    // About 69 pieces of 3,000 bytes are needed, one every 300 ms. No single wait comes near the
    // 10 s step timeout, so only the limit on the whole download can end this one.
    dripping.pause = 300ms;  // the whole payload would take about 20 s at this pace
    server.set("/files/pondwisp-desktop-0.1.31", dripping);
    auto c = config();
    c.download_floor = 3000ms;
    // The payload of about 200 KiB at 1 MiB per second adds some 0.2 s to the floor of 3 s, which
    // is why the expected message speaks of 4 s and not 3.
    c.download_min_rate = 1 << 20;  // the payload's share is 0.2 s: 4 s allowed in all
    Updater u(c);
    auto found = check(u);
    ASSERT_TRUE(found && found->is_object());
    auto rid = (*found)["rid"].get<std::uint64_t>();

    // Set on a pool thread by the progress callback and polled on the test's thread, hence atomic.
    std::atomic<bool> started{false};
    // Started through a future and not through pool.run, which would block, so that this thread
    // can try a second install while the first is running.
    auto first = boost::asio::co_spawn(pool.io(), u.download_and_install(rid, [&](const ordered_json& m) {
        if (m["event"] == "Started") started = true;
    }), boost::asio::use_future);
    // Without this wait the second call could come before the first has begun, and the busy answer
    // would depend on timing.
    ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
    auto busy = pool.run(u.download_and_install(rid, nullptr));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "An update is already being installed");

    // Bounded well above the 4 s deadline, so a download that ignored its deadline would fail the
    // test here and not block in get().
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    auto ended = first.get();
    ASSERT_FALSE(ended);
    const std::string& e = ended.error().message;
    // Only the two ends of the message are compared, because the number of bytes received by the
    // deadline varies from run to run.
    EXPECT_TRUE(e.starts_with("Failed to download the update: the download did not finish in the 4 s allowed (")) << e;
    EXPECT_TRUE(e.ends_with(" of " + std::to_string(payload.size()) + " bytes received)")) << e;
    expect_untouched();

    // The same updater checks and installs again once the server keeps pace.
    server.set("/files/pondwisp-desktop-0.1.31", {200, payload});
    // A new check gives a new rid. The install after it can succeed only if the failed one has
    // given up its claim on the updater, otherwise it would be told that an update is already
    // being installed.
    auto again = check(u);
    ASSERT_TRUE(again && again->is_object());
    auto installed = pool.run(u.download_and_install((*again)["rid"].get<std::uint64_t>(), nullptr));
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(testing::snapshot_tree(dir.path())["pondwisp-desktop"], "file:" + std::to_string(0751) + ":" + payload);
}

TEST_F(UpdaterTest, InstallNeedsAHeldUpdate) {
    Updater u(config());
    // No check has run, so this updater holds nothing and any id is unknown. The null callback
    // stands for a caller that wants no progress.
    auto r = pool.run(u.download_and_install(7, nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No update is held under the id 7");
    expect_untouched();
}

}  // namespace
}  // namespace pw

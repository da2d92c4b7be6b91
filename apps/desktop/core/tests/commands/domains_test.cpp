// Test kind: integration
// The domain commands against the real database, routes file and certificate service on a
// temporary data directory.
#include "commands/domains.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/repositories.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/commands_harness.hpp"
#include "support/log_targets.hpp"

namespace fs = std::filesystem;
using pw::ordered_json;
using pw::testing::LogCapture;
using pw::testing::CommandHarness;

namespace {

// The fixture's log capture is bound to this one target, so the log checks below see what the
// domain commands write under it.
constexpr std::string_view kTarget = pw::log_targets::kCommandsDomains;

// Each test gets a fresh harness and capture. A command goes through h.call, and its effects are
// then read back from four places: the answer, the database rows, the routes and the certificate
// folders. The log is declared after the harness, so it starts after the harness is built and is
// destroyed before it.
struct Domains : ::testing::Test {
    CommandHarness h;
    LogCapture log{kTarget};

    // Sends the request and returns the answered record. It uses EXPECT rather than ASSERT because
    // a fatal gtest assertion cannot stand in a function that returns a value; after a failed
    // create the test therefore goes on with whatever value came back.
    ordered_json create(const std::string& name, int port, bool https = false) {
        auto r = h.call("create_domain", {{"request", {{"name", name}, {"targetPort", port}, {"targetHttps", https}}}});
        EXPECT_TRUE(r.ok) << r.text();
        return r.value;
    }
    // Takes the full name, so "api" must be passed as "api.localhost".
    fs::path cert_dir(const std::string& full) const { return h.data_dir() / "certs" / "domains" / full; }
    // Reads the rows through the repository instead of list_domains, so a test can tell what was
    // stored from what the command answers. The order is the repository's: newest first.
    std::vector<std::string> stored_names() {
        std::vector<std::string> names;
        auto all = pw::db::DomainRepository::get_all();
        for (auto& d : all.value()) names.push_back(d.name);
        return names;
    }
};

}  // namespace

TEST_F(Domains, CreateWithAnEmptySlotWarnsAndStartsWithoutACertificate) {
    // The harness has not called init_cert_service here, so an HTTPS create has no service to ask.
    // It still succeeds and adds its route; only the warning and the absent folder show the
    // difference.
    auto d = create("api", 3000, true);
    EXPECT_EQ(d["name"], "api");
    EXPECT_EQ(d["targetHost"], "localhost");
    EXPECT_EQ(d["status"], "active");
    EXPECT_EQ(d["enabled"], true);
    EXPECT_EQ(d["createdAt"], d["updatedAt"]);
    EXPECT_EQ(h.routes(), (std::vector<std::string>{"api.localhost:3000"}));
    EXPECT_TRUE(log.has("WARN Certificate service not initialized, HTTPS may not work"));
    EXPECT_FALSE(fs::exists(cert_dir("api.localhost")));
    // Keys in record order, and the list answers it.
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "targetHost", "targetPort", "targetHttps", "enabled",
                                              "status", "createdAt", "updatedAt"}));
    // The list must hold exactly the record that create answered, field for field.
    EXPECT_EQ(h.call("list_domains").value, ordered_json::array({d}));
}

TEST_F(Domains, CreateDefaultsAndTheCertificateOfTheFullName) {
    // Without this call the HTTPS create further down would only warn, as in the test above, and
    // write no cert.pem.
    h.init_cert_service();
    // An explicit null counts as a field left out, so host and HTTPS take their defaults. Port 0
    // is accepted, and "enabled": false has no effect: the new domain is enabled all the same.
    auto plain = h.call("create_domain", {{"request", {{"name", "shop"}, {"targetPort", 0}, {"targetHost", nullptr},
                                                       {"targetHttps", nullptr}, {"enabled", false}}}});
    ASSERT_TRUE(plain.ok) << plain.text();
    EXPECT_EQ(plain.value["targetHost"], "localhost");
    EXPECT_EQ(plain.value["targetHttps"], false);
    EXPECT_EQ(plain.value["enabled"], true);
    create("api", 3000, true);
    EXPECT_TRUE(fs::exists(cert_dir("api.localhost") / "cert.pem"));
    // The certificate is written twice, once in the data directory and once in the mirror
    // directory.
    EXPECT_TRUE(fs::exists(h.mirror_dir() / "domains" / "api.localhost" / "cert.pem"));
    EXPECT_TRUE(log.has("INFO Generated certificate for HTTPS domain: api.localhost"));
    EXPECT_FALSE(fs::exists(cert_dir("shop.localhost")));
}

TEST_F(Domains, NamesThatCannotBeRoutedAreRefusedBeforeAnythingIsWritten) {
    create("keep", 3000);
    // Taken after the valid create, so the comparison below shows both that no refused name added
    // a route and that "keep" did not lose its own.
    auto before = h.routes();
    // The NUL case passes its length of 3, because building a string from the bare literal would
    // stop at the NUL and test the valid name "a". The last entry would put a second line into a
    // line-based routes file.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a:b"),
                            std::string("a/b"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                            std::string("evil.localhost:1\nx")}) {
        auto r = h.call("create_domain", {{"request", {{"name", bad}, {"targetPort", 4000}, {"targetHttps", true}}}});
        // The name is quoted as JSON, so a line break appears in the message as the two characters
        // \n and the error stays on one line.
        EXPECT_EQ(r.error, "Invalid domain name " + ordered_json(bad).dump() +
                               ": a name must not be empty, \".\" or \"..\", nor contain a line break, NUL, \":\" "
                               "or \"/\"")
            << r.text();
    }
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"keep"}));
    EXPECT_EQ(h.routes(), before);
    auto id = h.call("list_domains").value[0]["id"];
    // Renaming goes through the same check. The first 20 characters are exactly the fixed prefix,
    // including its trailing space.
    EXPECT_EQ(h.call("update_domain", {{"id", id}, {"request", {{"name", "x:1"}}}}).error.substr(0, 20),
              "Invalid domain name ");
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"keep"}));
}

TEST_F(Domains, AFullNameIsNeverSharedByTwoDomains) {
    h.init_cert_service();
    create("app", 3000, true);
    // "app" expands to "app.localhost", and a name that already ends that way is kept as it is.
    // The two names differ for the database's unique column, so the clash has to be found on the
    // full name.
    EXPECT_EQ(h.call("create_domain", {{"request", {{"name", "app.localhost"}, {"targetPort", 4000}}}}).text(),
              "error: Failed to save domain: full domain name \"app.localhost\" is already used by the domain "
              "\"app\"");
    // The very same name is the database's to refuse, after the certificate step.
    auto same = h.call("create_domain", {{"request", {{"name", "app"}, {"targetPort", 4000}}}});
    EXPECT_EQ(same.error, "Failed to save domain: UNIQUE constraint failed: domains.name") << same.text();
    auto other = create("other", 5000);
    // The rename is refused before it takes effect: the rows and routes below still show "other"
    // under its old name.
    EXPECT_EQ(h.call("update_domain", {{"id", other["id"]}, {"request", {{"name", "app.localhost"}}}}).text(),
              "error: Failed to update domain: full domain name \"app.localhost\" is already used by the domain "
              "\"app\"");
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"other", "app"}));
    // Routes stand in creation order, while the stored names above come newest first.
    EXPECT_EQ(h.routes(), (std::vector<std::string>{"app.localhost:3000", "other.localhost:5000"}));
}

TEST_F(Domains, UpdateMakesACertificateOnlyForANewNameOrNewlySwitchedHttps) {
    h.init_cert_service();
    // One update each: the HTTPS state at creation, the request to send, the name expected
    // afterwards and whether a certificate must appear. A '%' in a name stands for the created
    // domain's own name.
    struct Case {
        bool https_before;
        ordered_json request;
        std::string new_name;  // empty: unchanged
        bool certificate;
    };
    // A certificate is due when HTTPS is on after the update and either the name changed or HTTPS
    // was off before. The rename with HTTPS on does not mention targetHttps, so the stored value
    // decides; sending true where it was already true makes nothing.
    const std::vector<Case> cases = {
        {false, {{"targetHttps", true}}, "", true},
        {true, {{"targetHttps", false}}, "", false},
        {true, {{"targetHttps", true}}, "", false},
        {true, ordered_json::object(), "", false},
        {true, {{"targetPort", 4100}}, "", false},
        {true, {{"name", "renamed-%"}}, "renamed-%", true},
        {false, {{"name", "renamed-plain-%"}}, "renamed-plain-%", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The increment happens here, so the port used in create is one above the number in the
        // name: "m0" gets 3001 and "m5" gets 3006.
        std::string name = "m" + std::to_string(n++);
        auto created = create(name, 3000 + n, c.https_before);
        // Only the update's own certificate is looked for.
        fs::remove_all(h.data_dir() / "certs" / "domains");
        // Drops the line that create logged for the same full name; otherwise the cases that
        // expect no certificate would find it.
        log.clear();
        ordered_json request = c.request;
        std::string new_name = name;
        if (!c.new_name.empty()) {
            new_name = c.new_name;
            // "renamed-%" becomes "renamed-m5" for the sixth case. A new name in the table must
            // contain a '%', since replace throws when find returns npos.
            new_name.replace(new_name.find('%'), 1, name);
            request["name"] = new_name;
        }
        auto r = h.call("update_domain", {{"id", created["id"]}, {"request", request}});
        ASSERT_TRUE(r.ok) << r.text();
        std::string full = new_name + ".localhost";
        EXPECT_EQ(fs::exists(cert_dir(full) / "cert.pem"), c.certificate) << request.dump();
        EXPECT_EQ(log.has("INFO Generated certificate for HTTPS domain: " + full), c.certificate) << request.dump();
        // Holds for all cases, even with an unchanged name: an update takes the old route out and
        // writes the route again.
        EXPECT_TRUE(log.has("INFO Removed old route: " + name + ".localhost"));
        EXPECT_EQ(r.value["name"], new_name);
        EXPECT_EQ(r.value["status"], "active");
        EXPECT_NE(r.value["updatedAt"], created["updatedAt"]);
        EXPECT_EQ(r.value["createdAt"], created["createdAt"]);
    }
    auto lines = h.routes();
    // The case that sends only a port was created as m4 on 3005, so finding 4100 exactly once
    // shows that the route was replaced, not added beside the old one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "m4.localhost:4100"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "renamed-m5.localhost:3006"), 1);
    // The old name must be gone from the routes after the rename, whatever its port.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("m5."); }), 0);
    EXPECT_EQ(h.call("update_domain", {{"id", "missing"}, {"request", ordered_json::object()}}).text(),
              "error: Domain not found");
}

TEST_F(Domains, UpdateOfADisabledDomainLeavesTheRoutesAlone) {
    auto d = create("quiet", 3000);
    ASSERT_TRUE(h.call("toggle_domain", {{"id", d["id"]}, {"enabled", false}}).ok);
    // The toggle has already removed the route. The update must store the new port in the row and
    // show it in the list without bringing the route back.
    auto r = h.call("update_domain", {{"id", d["id"]}, {"request", {{"targetPort", 3999}}}});
    ASSERT_TRUE(r.ok) << r.text();
    EXPECT_EQ(r.value["status"], "inactive");
    EXPECT_EQ(r.value["targetPort"], 3999);
    EXPECT_TRUE(h.routes().empty());
    EXPECT_EQ(pw::db::DomainRepository::get(d["id"].get<std::string>()).value()->target_port, 3999);
    EXPECT_EQ(h.call("list_domains").value[0]["targetPort"], 3999);
}

TEST_F(Domains, ToggleOnWithAFailingCertificateStoresTheFlagButStartsNothing) {
    h.init_cert_service();
    auto d = create("broken", 3000, true);
    ASSERT_TRUE(h.call("toggle_domain", {{"id", d["id"]}, {"enabled", false}}).ok);
    // A file where the domain's certificate folder belongs.
    fs::remove_all(cert_dir("broken.localhost"));
    // The parent folder still exists, so this creates a plain file at that path and the
    // certificate's directory cannot be made there.
    std::ofstream(cert_dir("broken.localhost")) << "x";
    auto r = h.call("toggle_domain", {{"id", d["id"]}, {"enabled", true}});
    EXPECT_TRUE(r.error.starts_with("Failed to generate certificate: ")) << r.text();
    // The flag is saved before the certificate is attempted, and the failure does not undo it. The
    // row therefore says enabled, while the list below reports the domain as disabled and
    // inactive.
    EXPECT_TRUE(pw::db::DomainRepository::get(d["id"].get<std::string>()).value()->enabled);
    auto listed = h.call("list_domains").value[0];
    EXPECT_EQ(listed["enabled"], false);
    EXPECT_EQ(listed["status"], "inactive");
    EXPECT_TRUE(h.routes().empty());
}

TEST_F(Domains, ToggleOffKeepsTheOldUpdatedAtAndRemovesTheRoute) {
    auto d = create("flip", 3000);
    auto off = h.call("toggle_domain", {{"id", d["id"]}, {"enabled", false}});
    ASSERT_TRUE(off.ok) << off.text();
    EXPECT_EQ(off.value["enabled"], false);
    EXPECT_EQ(off.value["status"], "inactive");
    // The answer keeps the earlier updatedAt although the row gets a new one, which the next check
    // reads from the database.
    EXPECT_EQ(off.value["updatedAt"], d["updatedAt"]);
    EXPECT_NE(pw::db::DomainRepository::get(d["id"].get<std::string>()).value()->updated_at, d["updatedAt"]);
    EXPECT_TRUE(h.routes().empty());
    auto on = h.call("toggle_domain", {{"id", d["id"]}, {"enabled", true}});
    EXPECT_EQ(on.value["status"], "active");
    EXPECT_EQ(h.routes(), (std::vector<std::string>{"flip.localhost:3000"}));
    EXPECT_EQ(h.call("toggle_domain", {{"id", "ghost"}, {"enabled", true}}).text(), "error: Domain not found");
}

TEST_F(Domains, DeleteRemovesRowRouteAndCertificateButNotTheMirrorCopy) {
    h.init_cert_service();
    auto d = create("gone", 3000, true);
    create("stays", 3001);
    ASSERT_TRUE(fs::exists(cert_dir("gone.localhost")));
    EXPECT_EQ(h.call("delete_domain", {{"id", d["id"]}}).text(), "null");
    EXPECT_FALSE(fs::exists(cert_dir("gone.localhost")));
    EXPECT_TRUE(fs::exists(h.mirror_dir() / "domains" / "gone.localhost" / "cert.pem"));
    EXPECT_TRUE(log.has("INFO Deleted certificate for domain: gone.localhost"));
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"stays"}));
    EXPECT_EQ(h.routes(), (std::vector<std::string>{"stays.localhost:3001"}));
    EXPECT_EQ(h.call("list_domains").value.size(), 1u);
    // The first delete logged the very line whose absence is checked after the second.
    log.clear();
    // Deleting an id that is already gone succeeds as well, but no longer has a name to log a
    // certificate for.
    EXPECT_EQ(h.call("delete_domain", {{"id", d["id"]}}).text(), "null");
    EXPECT_FALSE(log.has("INFO Deleted certificate for domain: gone.localhost"));
    // Without HTTPS too: a certificate folder that is not there is no error.
    EXPECT_EQ(h.call("delete_domain", {{"id", h.call("list_domains").value[0]["id"]}}).text(), "null");
    EXPECT_TRUE(log.has("INFO Deleted certificate for domain: stays.localhost"));
    EXPECT_TRUE(h.routes().empty());
}

TEST(DomainsWithoutDatabase, DatabaseErrorsCarryTheirPrefix) {
    CommandHarness h({.open_database = false});
    // The input is valid in itself, so the call gets as far as the database.
    EXPECT_EQ(h.call("create_domain", {{"request", {{"name", "a"}, {"targetPort", 1}}}}).text(),
              "error: Failed to save domain: Database not initialized");
    // The write comes before the lookup of the domain, so an unknown id yields the database error
    // and not "Domain not found".
    EXPECT_EQ(h.call("toggle_domain", {{"id", "a"}, {"enabled", true}}).text(),
              "error: Failed to update domain in database: Database not initialized");
    EXPECT_EQ(h.call("delete_domain", {{"id", "a"}}).text(),
              "error: Failed to delete domain from database: Database not initialized");
    // Unlike the others, the list does not report the closed database; it answers an empty array.
    EXPECT_EQ(h.call("list_domains").text(), "[]");
}

#pragma once
// The updater: checks the release manifest, then downloads, verifies and installs the new
// program in place of the running one.
//
// The manifest (JSON): "version" (semver), "notes", "pub_date", and "platforms", a map from a
// platform key ("linux-x86_64") to { "url": the program's https URL, "signature": its minisign
// signature, as the signature file or that file Base64-encoded once more }.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/json.hpp"

namespace pw {

struct UpdaterConfig {
    std::string endpoint;  // the manifest's https URL
    std::string pubkey;    // minisign public key (see minisign.hpp for the forms); empty: none
    std::string current_version = PW_VERSION;  // the build's project version
    std::string platform = "linux-x86_64";
    // Trust store for the manifest and the download; null: the system's roots.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // The file to replace; unset: the running program.
    std::optional<std::filesystem::path> install_path;
    std::chrono::milliseconds step_timeout{30000};
    std::chrono::milliseconds check_timeout{60000};
    // The whole download may take download_floor plus the time its announced size takes at
    // download_min_rate bytes a second (a 30 MB program: 2 min + 15 min).
    std::chrono::milliseconds download_floor{120000};
    std::uint64_t download_min_rate = 32 * 1024;
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_payload_bytes = std::uint64_t{1} << 30;
};

// Progress messages of one download: {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} per piece, {"event":"Finished"}.
using UpdateProgress = std::function<void(const ordered_json& message)>;

class Updater {
public:
    explicit Updater(UpdaterConfig config);

    // null when the manifest's version is not newer than the current one; otherwise
    // {rid, currentVersion, version, date, body, rawJson}, the update held under rid.
    boost::asio::awaitable<Result<ordered_json>> check();
    // Downloads the held update `rid`, verifies it and puts it in place of the program.
    // Nothing is replaced unless the signature verified.
    boost::asio::awaitable<Result<void>> download_and_install(std::uint64_t rid, UpdateProgress progress);

    const UpdaterConfig& config() const { return config_; }

private:
    struct Held {
        std::string version;
        std::string url;
        std::string signature;
    };
    std::optional<Held> held(std::uint64_t rid);
    boost::asio::awaitable<Result<void>> install(Held update, UpdateProgress progress);

    UpdaterConfig config_;
    Result<std::filesystem::path> target_;  // resolved at construction: the program may be replaced later
    std::mutex mu_;                         // guards held_ and next_rid_
    std::map<std::uint64_t, Held> held_;
    std::uint64_t next_rid_ = 1;
    std::atomic<bool> installing_{false};
};

}  // namespace pw

/*
 * Finds a newer release through the manifest and installs it over the program file. check
 * validates the configuration, fetches and examines the manifest, and stores the version, URL and
 * signature under a new rid; download_and_install later takes that rid and works from the stored
 * values, not from anything the caller passes back. install streams the download into a staged
 * file, verifies the bytes read back from it and only then commits. The held updates are shared
 * under mu_, while installing_ admits one installation at a time.
 */
#include "updater/updater.hpp"

#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/tls_client.hpp"
#include "updater/https_get.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"
#include "updater/staged_file.hpp"

namespace pw {
namespace {

namespace asio = boost::asio;

// Each successful check adds an entry, so this bounds the map. An rid that has been pushed out can
// no longer be installed and needs a new check.
constexpr std::size_t kHeldUpdates = 16;

spdlog::logger& log() { return logger(log_targets::kUpdater); }

Result<MinisignPublicKey> configured_key(const UpdaterConfig& c) {
    if (c.pubkey.empty()) return fail("No update public key is configured");
    return parse_minisign_public_key(c.pubkey);
}

Result<std::filesystem::path> resolve_target(const std::optional<std::filesystem::path>& given) {
    std::error_code ec;
    // With a given path `ec` stays clear and the link is not read. canonical then resolves
    // symlinks, so the real file is replaced rather than a link to it, and fails if the file does
    // not exist.
    std::filesystem::path p = given ? *given : std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the running program: " + ec.message());
    auto real = std::filesystem::canonical(p, ec);
    if (ec) return fail("cannot find the program to update (" + p.string() + "): " + ec.message());
    return real;
}

// A field of another type counts as absent: a numeric "version" is reported as missing, and a
// numeric "notes" becomes null in the answer.
std::optional<std::string> text_field(const ordered_json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

ordered_json text_or_null(const ordered_json& o, const char* key) {
    auto t = text_field(o, key);
    return t ? ordered_json(*t) : ordered_json(nullptr);
}

ordered_json message(const char* event, std::optional<ordered_json> data = std::nullopt) {
    ordered_json m = ordered_json::object();
    m["event"] = event;
    if (data) m["data"] = std::move(*data);
    return m;
}

}  // namespace


// config_ is declared before target_, so it is already filled when resolve_target reads it. A
// failure to resolve is stored in target_ and reported by install; checking for updates still
// works.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)), target_(resolve_target(config_.install_path)) {
    if (!config_.tls) config_.tls = make_system_tls_context(log_targets::kUpdater);
}

// Returns a copy, so the lock is not held across the download and a later check may evict the
// entry without harm.
std::optional<Updater::Held> Updater::held(std::uint64_t rid) {
    std::lock_guard lk(mu_);
    auto it = held_.find(rid);
    if (it == held_.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<Result<ordered_json>> Updater::check() {
    // The key is parsed here just to report a missing or malformed one before any request; install
    // parses it again for use.
    if (auto key = configured_key(config_); !key) co_return std::unexpected(key.error());
    if (auto u = require_https_url(config_.endpoint, "The update endpoint"); !u) co_return std::unexpected(u.error());
    auto current = SemVer::parse(config_.current_version);
    if (!current) co_return std::unexpected(current.error());

    HttpsGetOptions o{.tls = config_.tls,
                      .step_timeout = config_.step_timeout,
                      .total_timeout = config_.check_timeout,
                      .max_bytes = config_.max_manifest_bytes};
    auto text = co_await https_get_text(config_.endpoint, o);
    if (!text) co_return fail("Failed to fetch the update manifest: ", text.error());
    auto manifest = parse_json(*text);
    if (!manifest || !manifest->is_object())
        co_return fail("The update manifest is not a JSON object" +
                       (manifest ? std::string() : ": " + manifest.error().message));

    auto version_text = text_field(*manifest, "version");
    if (!version_text) co_return fail("The update manifest has no version");
    auto version = SemVer::parse(*version_text);
    if (!version) co_return fail("The update manifest's version is not valid: ", version.error());
    // Equal and older versions both end here, so a manifest can't cause a downgrade: with 1.4.0
    // running, 1.4.0-rc.1 gives null.
    if (!(*version > *current)) {
        log().info("No update: the manifest's version {} is not newer than {}", *version_text, config_.current_version);
        co_return ordered_json(nullptr);
    }

    // Points into `manifest`, which stays alive and unchanged until the function returns.
    const ordered_json* entry = nullptr;
    if (auto p = manifest->find("platforms"); p != manifest->end() && p->is_object())
        if (auto e = p->find(config_.platform); e != p->end() && e->is_object()) entry = &*e;
    if (!entry) co_return fail("The update manifest has no entry for " + config_.platform);
    auto url = text_field(*entry, "url");
    auto signature = text_field(*entry, "signature");
    if (!url || !signature) co_return fail("The update manifest's entry for " + config_.platform + " lacks its url or signature");
    if (auto u = require_https_url(*url, "The update's download URL"); !u) co_return std::unexpected(u.error());
    // Only the form is checked, so a broken signature is not offered as an update; the key id is
    // compared in install.
    if (auto s = parse_minisign_signature(*signature); !s) co_return std::unexpected(s.error());

    std::uint64_t rid;
    {
        std::lock_guard lk(mu_);
        rid = next_rid_++;
        held_[rid] = Held{*version_text, *url, *signature};
        while (held_.size() > kHeldUpdates) held_.erase(held_.begin());
    }
    log().info("Update {} available (current {})", *version_text, config_.current_version);
    ordered_json out = ordered_json::object();
    out["rid"] = rid;
    out["currentVersion"] = config_.current_version;
    out["version"] = *version_text;
    out["date"] = text_or_null(*manifest, "pub_date");
    out["body"] = text_or_null(*manifest, "notes");
    out["rawJson"] = *manifest;
    co_return out;
}

asio::awaitable<Result<void>> Updater::download_and_install(std::uint64_t rid, UpdateProgress progress) {
    auto update = held(rid);
    if (!update) co_return fail("No update is held under the id " + std::to_string(rid));
    // exchange tests and sets in one step, so of two simultaneous calls one goes on and the other
    // is refused, not queued. The entry stays in held_ afterwards, which lets a failed
    // installation be retried with the same rid.
    if (installing_.exchange(true)) co_return fail("An update is already being installed");
    auto r = co_await install(std::move(*update), std::move(progress));
    installing_ = false;
    co_return r;
}

asio::awaitable<Result<void>> Updater::install(Held update, UpdateProgress progress) {
    // Everything that can be refused without the download is refused first.
    auto key = configured_key(config_);
    if (!key) co_return std::unexpected(key.error());
    auto sig = parse_minisign_signature(update.signature);
    if (!sig) co_return std::unexpected(sig.error());
    if (auto id = check_minisign_key_id(*key, *sig); !id) co_return id;
    if (auto u = require_https_url(update.url, "The update's download URL"); !u) co_return u;
    if (!target_) co_return std::unexpected(target_.error());

    // Opened before the download, so a missing target or an unwritable directory is reported
    // without fetching anything.
    auto staged = StagedFile::beside(*target_);
    if (!staged) co_return fail("Failed to install the update: ", staged.error());

    log().info("Downloading update {} from {}", update.version, update.url);
    // The time allowed grows with the announced size: 64 MiB at the default rate takes 2048 s,
    // plus the floor of 120 s. The callbacks below capture locals by reference, which live in the
    // coroutine's frame while it is suspended.
    HttpsGetOptions o{.tls = config_.tls,
                      .step_timeout = config_.step_timeout,
                      .max_bytes = config_.max_payload_bytes,
                      .sized_limit = HttpsGetOptions::SizedLimit{config_.download_floor, config_.download_min_rate}};
    auto got = co_await https_get(
        update.url, o,
        [&](std::optional<std::uint64_t> length) {
            ordered_json data = ordered_json::object();
            data["contentLength"] = length ? ordered_json(*length) : ordered_json(nullptr);
            if (progress) progress(message("Started", std::move(data)));
        },
        [&](std::string_view chunk) -> Result<void> {
            // Written before it is reported, so Progress counts only bytes that were appended.
            // chunkLength is the size of this piece, not a running total.
            if (auto w = staged->append(chunk); !w) return w;
            ordered_json data = ordered_json::object();
            data["chunkLength"] = chunk.size();
            if (progress) progress(message("Progress", std::move(data)));
            return {};
        });
    if (!got) co_return fail("Failed to download the update: ", got.error());
    // Sent once the download ends, before verification, so a listener must wait for the
    // coroutine's result to know whether the update was installed.
    if (progress) progress(message("Finished"));

    // Checks what the staged file holds rather than the chunks received, so an error in writing is
    // caught too. Empty content is refused first, since a signature over zero bytes can be valid.
    auto verified = staged->with_contents([&](std::span<const std::uint8_t> bytes) -> Result<void> {
        if (bytes.empty()) return fail("The downloaded update is empty");
        return verify_minisign(*key, *sig, bytes);
    });
    if (!verified) {
        log().warn("Update {} refused: {}", update.version, verified.error().message);
        co_return verified;
    }
    if (auto c = staged->commit(); !c) co_return fail("Failed to install the update: ", c.error());
    log().info("Update {} installed at {}", update.version, target_->string());
    co_return Result<void>{};
}

}  // namespace pw

/*
 * Turns minisign text into key and signature structs and checks a program's bytes against them.
 * Both public parsers go through parse_text, which trims the input, has unwrap remove an extra
 * Base64 layer and hands the result to a line parser; a failure at any step comes back as an error
 * with the caller's prefix. Parsing checks form alone: line count, markers and lengths. Whether a
 * signature is genuine is settled by verify_minisign, which compares the key ids, then checks the
 * trusted comment, then the data, and stops at the first failure.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <sodium.h>
#include <vector>

#include "support/base64.hpp"
#include "support/sodium_init.hpp"

namespace pw {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The final space belongs to the prefix: these 17 characters are cut off to get the signed text,
// and a space left in front of it would make the global signature fail.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// The lines of a file, each without its line end; empty lines at the end dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so its buffer must outlive them. "a\r\n\nb\n" gives "a", "" and
    // "b": an empty line in the middle stays and counts towards the line totals the callers check.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    return out;
}

// Text that is not a file itself is Base64: of a whole file, or (for keys) of the key alone.
struct Unwrapped {
    bool file = false;
    std::string text;
};
// Text that already starts with the comment marker is passed on as it is. Otherwise it is decoded
// once, and the decoded form is kept only if it turns out to be a file. For a key line alone the
// decoded bytes start with "Ed", not the marker, so the original Base64 is returned and
// key_from_line decodes it again.
Result<Unwrapped> unwrap(std::string_view text) {
    if (text.starts_with(kUntrusted)) return Unwrapped{true, std::string(text)};
    auto decoded = base64_decode_to_string(text);
    if (!decoded) return fail("neither a minisign file nor Base64 text");
    bool file = trim(*decoded).starts_with(kUntrusted);
    return Unwrapped{file, file ? *decoded : std::string(text)};
}

Result<MinisignPublicKey> key_from_line(std::string_view line) {
    auto bytes = base64_decode(trim(line));
    if (!bytes) return fail("the key line is not Base64");
    // 2 algorithm bytes, 8 of key id and 32 of key make 42. The exact size is checked first, so
    // the indexing and the fixed-length copies below stay in bounds.
    if (bytes->size() != 42) return fail("the key is " + std::to_string(bytes->size()) + " bytes, not 42");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("the key's algorithm is not Ed25519");
    MinisignPublicKey k;
    std::copy_n(bytes->begin() + 2, 8, k.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, k.key.begin());
    return k;
}

Result<MinisignPublicKey> key_from_file(std::string_view text) {
    auto lines = lines_of(trim(text));
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return fail("a key file holds a comment line and a key line");
    return key_from_line(lines[1]);
}

Result<MinisignSignature> signature_from_file(std::string_view text) {
    auto lines = lines_of(trim(text));
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail("a signature file holds four lines: comment, signature, trusted comment, global signature");
    auto sig = base64_decode(trim(lines[1]));
    if (!sig) return fail("the signature line is not Base64");
    // 2 algorithm bytes, 8 of key id and 64 of signature make 74; the copies from offsets 2 and 10
    // rely on it.
    if (sig->size() != 74) return fail("the signature is " + std::to_string(sig->size()) + " bytes, not 74");
    MinisignSignature s;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
    else return fail("the signature's algorithm is neither Ed nor ED");
    std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
    std::copy_n(sig->begin() + 10, 64, s.signature.begin());
    // Kept untrimmed, unlike the Base64 lines, because the global signature covers these exact
    // bytes; lines_of has removed just the line end.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != 64) return fail("the global signature line is not 64 bytes of Base64");
    std::copy_n(global->begin(), 64, s.global_signature.begin());
    return s;
}

// Trims the text, unwraps it and parses it; errors carry `error_prefix`.
template <class T, class Parse>
Result<T> parse_text(std::string_view text, std::string_view error_prefix, Parse parse) {
    ensure_sodium();
    auto t = trim(text);
    // This error stands unless the text is non-empty, in which case the branch below replaces it
    // with the parser's result or unwrap's error.
    Result<T> r = fail("the text is empty");
    if (!t.empty()) {
        auto u = unwrap(t);
        r = u ? parse(*u) : Result<T>(std::unexpected(u.error()));
    }
    if (!r) return fail(error_prefix, r.error());
    return r;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    return parse_text<MinisignPublicKey>(text, "The update public key is not a minisign public key: ",
                                         [](const Unwrapped& u) { return u.file ? key_from_file(u.text) : key_from_line(u.text); });
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    return parse_text<MinisignSignature>(text, "The update signature is not a minisign signature: ",
                                         [](const Unwrapped& u) -> Result<MinisignSignature> {
                                             // A signature line on its own is refused here, though
                                             // a key line is accepted: without the rest of the
                                             // file there is no trusted comment or global
                                             // signature to verify.
                                             if (!u.file) return fail("the Base64 text does not hold a minisign file");
                                             return signature_from_file(u.text);
                                         });
}

std::string minisign_key_id_text(const MinisignKeyId& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Walks from the last byte to the first, high digit before low: the bytes 01 02 03 04 05 06 07
    // 08 give "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out.push_back(hex[*it >> 4]);
        out.push_back(hex[*it & 15]);
    }
    return out;
}

// Compares the two stored ids and does no cryptography, so success means the right key is being
// tried, not that the signature is valid.
Result<void> check_minisign_key_id(const MinisignPublicKey& key, const MinisignSignature& sig) {
    if (key.key_id != sig.key_id)
        return fail("The update is signed with key " + minisign_key_id_text(sig.key_id) +
                    ", not with the configured key " + minisign_key_id_text(key.key_id));
    return {};
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data) {
    ensure_sodium();
    if (auto id = check_minisign_key_id(key, sig); !id) return id;

    // The signed message is the 64 signature bytes followed directly by the comment text, 84 bytes
    // for a comment of 20. This ties the comment to this one signature, so it can't be moved to
    // another.
    std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        return fail("The update signature's trusted comment is not signed by the configured key");

    int ok;
    if (sig.prehashed) {
        // BLAKE2b mixes the output length into the hash, so the full 64 bytes must be requested; a
        // shorter digest would not be a prefix of this one and would not verify. The null key
        // selects plain, unkeyed hashing.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        ok = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (ok != 0) return fail("The update's signature does not match the downloaded file");
    return {};
}

}  // namespace pw

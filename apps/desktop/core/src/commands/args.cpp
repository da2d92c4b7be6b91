/*
 * Turns JSON values into typed C++ values or into a worded refusal. The work is layered: the
 * JsonDecode specializations check one value and answer a bare description, RecordReader applies
 * such decoders to an object's keys through callbacks gathered before finish, and ArgReader adds
 * the command and key to the description. Failures travel as Result values and the first one ends
 * the read. Both readers keep references and views, so the JSON value and the name and key texts
 * must outlive them.
 */
#include "commands/args.hpp"

#include <charconv>
#include <limits>

#include "support/text.hpp"

namespace pw::commands {
namespace {

// A string as the reader quotes it: backslash escapes for quotes, backslashes and control
// characters ("\n", "\u{1b}"), everything else as it is.
std::string debug_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not compare as negative,
    // fall below 0x20 and get escaped.
    for (unsigned char c : lossy_utf8(s)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Shortest text that reads back as the same double, never in exponent form, with a
// decimal point: 3000.0, 3000.5, 100000000000000000000.0.
std::string float_text(double d) {
    // NaN is the one value unequal to itself. It and the infinities leave early, since the code
    // below would append ".0" to their names.
    if (d != d) return "NaN";
    if (d == std::numeric_limits<double>::infinity()) return "inf";
    if (d == -std::numeric_limits<double>::infinity()) return "-inf";
    // Fixed notation can be long: 1e308 takes 309 digits and the smallest doubles need over 320
    // decimals, which still fits.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s = ec == std::errc{} ? std::string(buf, end) : std::to_string(d);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// A number of the wrong size is an invalid value, while anything that is not an integer is an
// invalid type. For u16, 65535 is accepted, 70000 and -1 are invalid values, and 5.0 is an invalid
// type even though it is whole.
template <class U>
Result<U> decode_unsigned(const ordered_json& v, std::string_view expected) {
    // Tested first because is_number_integer is also true for unsigned numbers, and reading a
    // large one as int64 would change its value.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<U>::max()) return static_cast<U>(n);
        return std::unexpected(invalid_value(v, expected));
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // The sign is checked before the cast: -1 would become 18446744073709551615 and pass the
        // u64 limit.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<U>::max()) return static_cast<U>(n);
        return std::unexpected(invalid_value(v, expected));
    }
    return std::unexpected(invalid_type(v, expected));
}

}  // namespace

std::string describe_json_value(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case ordered_json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case ordered_json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case ordered_json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        case ordered_json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
        case ordered_json::value_t::array: return "sequence";
        case ordered_json::value_t::object: return "map";
        case ordered_json::value_t::binary: return "byte array";
        case ordered_json::value_t::discarded: break;
    }
    return "unit value";
}

Error invalid_type(const ordered_json& v, std::string_view expected) {
    return Error{"invalid type: " + describe_json_value(v) + ", expected " + std::string(expected)};
}

Error invalid_value(const ordered_json& v, std::string_view expected) {
    return Error{"invalid value: " + describe_json_value(v) + ", expected " + std::string(expected)};
}

Result<std::string> JsonDecode<std::string>::decode(const ordered_json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> JsonDecode<bool>::decode(const ordered_json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<std::uint16_t> JsonDecode<std::uint16_t>::decode(const ordered_json& v) {
    return decode_unsigned<std::uint16_t>(v, "u16");
}

Result<std::uint32_t> JsonDecode<std::uint32_t>::decode(const ordered_json& v) {
    return decode_unsigned<std::uint32_t>(v, "u32");
}

Result<std::uint64_t> JsonDecode<std::uint64_t>::decode(const ordered_json& v) {
    return decode_unsigned<std::uint64_t>(v, "u64");
}

Result<StringMap> JsonDecode<StringMap>::decode(const ordered_json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    StringMap out;
    // One entry that is not text refuses the whole map, and the description does not say which key
    // it was.
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto s = JsonDecode<std::string>::decode(it.value());
        if (!s) return std::unexpected(s.error());
        out[it.key()] = std::move(*s);
    }
    return out;
}

RecordReader::RecordReader(const ordered_json& value, std::string_view struct_name)
    : value_(value), struct_name_(struct_name) {}

// Only records the field; its target is written later, in finish, so the bound variable must still
// exist then.
void RecordReader::add(std::string_view key, bool required, std::function<Result<void>(const ordered_json&)> read) {
    fields_.push_back(Field{key, required, std::move(read)});
}

// Fields read before a fault keep their new values in the bound record, so after an error its
// contents are only partly filled.
Result<void> RecordReader::finish() {
    if (!value_.is_object()) return std::unexpected(invalid_type(value_, "struct " + std::string(struct_name_)));
    std::vector<bool> seen(fields_.size(), false);
    for (auto it = value_.begin(); it != value_.end(); ++it) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            // A key that matches no declared field runs through this loop without effect, which is
            // how unknown keys are ignored.
            if (seen[i] || fields_[i].key != it.key()) continue;
            seen[i] = true;
            if (auto r = fields_[i].read(it.value()); !r) return r;
            break;
        }
    }
    // Runs only once every present field has been read, so a badly typed field is reported ahead
    // of a missing one.
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].required && !seen[i]) return fail("missing field `" + std::string(fields_[i].key) + "`");
    return {};
}

// Arguments that are not an object, such as null, count as having no keys: a required argument is
// then reported missing and an optional one comes out empty.
const ordered_json* ArgReader::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    // Points into the caller's JSON, so nothing is copied and the pointer lasts only as long as
    // that value is left unchanged.
    return it == args_.end() ? nullptr : &*it;
}

Error ArgReader::missing_key(std::string_view key) const {
    return Error{"command " + std::string(command_) + " missing required key " + std::string(key)};
}

Error ArgReader::invalid_args(std::string_view key, const Error& description) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                 "`: " + description.message};
}

}  // namespace pw::commands

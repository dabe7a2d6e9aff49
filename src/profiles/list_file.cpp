/*
 * Reads and writes record lists as JSON text and sets broken files aside. read_list_file passes
 * the content through a series of checks, from readable to properly nested, parsable and an array,
 * and the first one that fails decides the reported state. Formatting runs through RecordWriter,
 * which appends to one string and reproduces the library's own layout. set_aside_broken_file gives
 * a file a new time-stamped name without touching its content.
 */
#include "profiles/list_file.h"

#include "platform/atomic_file.h"
#include "platform/utf8_path.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

namespace bexlor::profiles {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

constexpr int MAX_BACKUPS_PER_SECOND = 1000;

// Scans the text once with a counter instead of recursion, so the check itself cannot exhaust the
// stack. Brackets inside strings are not counted. Unbalanced or mismatched brackets are left for
// the parser to reject.
bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so the quote in `\"` does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // 256 open brackets pass; the 257th makes the text too deep.
            if (++depth > MAX_JSON_DEPTH) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

constexpr int READ_RETRIES = 3;
constexpr std::chrono::milliseconds READ_RETRY_PAUSE{50};

// A file that cannot be opened gives nullopt, while an empty one gives an empty string, which
// read_list_file later reports as invalid_json.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) return std::nullopt;
    return text;
}

/// `20261215T120000Z` for the current time.
std::string utc_stamp() {
    using namespace std::chrono;
    // The time is cut to whole seconds, so calls within one second give the same stamp.
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// Invalid UTF-8 is replaced instead of making the dump throw, and valid non-ASCII text stays
// unescaped.
std::string dump(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

/// Writes records in the layout of the library's two-space dump, straight into one text.
/// Layout, plain ASCII texts and integers are written here, which is where a save spends its
/// time; every other value goes through the library's own serializer, so escapes, invalid
/// UTF-8 and numbers with a fraction come out exactly as a dump writes them.
class RecordWriter {
public:
    // library_ appends to the same string as out_, so its output and the direct writes can follow
    // each other in any order. The string must outlive the writer.
    explicit RecordWriter(std::string& out)
        : out_(out), library_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace) {}

    // Writes one record as it stands inside the array, which is why it starts at indent 2: its
    // members are at 4 and its closing brace at 2 again. The rewrite reaches exactly one level
    // down, to a member of the holder object; the same name elsewhere is written unchanged.
    void record(const Json& record, const MemberRewrite* rewrite) {
        if (rewrite == nullptr || !record.is_object()) return value(record, INDENT);
        object(record, INDENT, [&](const std::string& key, const Json& member, unsigned indent) {
            if (key != rewrite->holder || !member.is_object()) return value(member, indent);
            object(member, indent, [&](const std::string& inner_key, const Json& inner, unsigned inner_indent) {
                std::optional<std::string> written;
                if (inner_key == rewrite->member) written = rewrite->rewrite(inner);
                if (!written) return value(inner, inner_indent);
                // The rewritten text is quoted and escaped here as a JSON string, so the callback
                // returns it raw.
                text(*written);
            });
        });
    }

private:
    static constexpr unsigned INDENT = 2;

    void value(const Json& node, unsigned indent) {
        switch (node.type()) {
            case Json::value_t::object:
                return object(node, indent, [this](const std::string&, const Json& member, unsigned inner) {
                    value(member, inner);
                });
            case Json::value_t::array:
                return array(node, indent);
            case Json::value_t::string:
                return text_node(node);
            case Json::value_t::number_integer:
                return integer(node.get<std::int64_t>());
            case Json::value_t::number_unsigned:
                return integer(node.get<std::uint64_t>());
            case Json::value_t::boolean:
                out_ += node.get<bool>() ? "true" : "false";
                return;
            case Json::value_t::null:
                out_ += "null";
                return;
            default:
                // Numbers with a fraction arrive here; the library's formatting keeps them
                // identical to a full dump.
                return library_.dump(node, true, false, INDENT, indent);
        }
    }

    // Writes the braces, keys and separators, and leaves each value to the `member` callback. That
    // lets record() swap a single value while sharing the layout with value(). Members come out in
    // their stored order.
    template <class Member>
    void object(const Json& node, unsigned indent, const Member& member) {
        if (node.empty()) {
            out_ += "{}";
            return;
        }
        out_ += "{\n";
        bool first = true;
        for (const auto& [key, item] : node.get_ref<const Json::object_t&>()) {
            // The separator goes before each item but the first, so no comma trails the last one.
            if (!first) out_ += ",\n";
            first = false;
            out_.append(indent + INDENT, ' ');
            text(key);
            out_ += ": ";
            member(key, item, indent + INDENT);
        }
        out_ += '\n';
        out_.append(indent, ' ');
        out_ += '}';
    }

    void array(const Json& node, unsigned indent) {
        if (node.empty()) {
            out_ += "[]";
            return;
        }
        out_ += "[\n";
        bool first = true;
        for (const Json& item : node) {
            if (!first) out_ += ",\n";
            first = false;
            out_.append(indent + INDENT, ' ');
            value(item, indent + INDENT);
        }
        out_ += '\n';
        out_.append(indent, ' ');
        out_ += ']';
    }

    /// Printable ASCII other than the quote and the backslash is written as it is.
    static bool plain_ascii(const std::string& s) {
        // No early exit, so the compiler can check many bytes at a time.
        bool other = false;
        for (const char c : s) {
            const auto byte = static_cast<unsigned char>(c);
            // DEL and all bytes of non-ASCII characters count as other and take the library's
            // path.
            other |= (byte < 0x20) | (byte > 0x7E) | (byte == '"') | (byte == '\\');
        }
        return !other;
    }

    void text_node(const Json& node) {
        const std::string& s = node.get_ref<const std::string&>();
        if (!plain_ascii(s)) return library_.dump(node, true, false, INDENT, 0);
        quoted(s);
    }

    void text(const std::string& s) {
        // Only this rare path copies the string into a JSON value; plain keys are written without
        // a copy.
        if (!plain_ascii(s)) return library_.dump(Json(s), true, false, INDENT, 0);
        quoted(s);
    }

    void quoted(const std::string& s) {
        out_ += '"';
        out_ += s;
        out_ += '"';
    }

    template <class Integer>
    void integer(Integer number) {
        // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
        // cannot run out of room.
        char digits[24];
        out_.append(digits, std::to_chars(std::begin(digits), std::end(digits), number).ptr);
    }

    std::string& out_;
    nlohmann::detail::serializer<Json> library_;
};

}  // namespace

ListFile read_list_file(const fs::path& path) {
    ListFile result;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone counts as present and
    // is not reported as Missing.
    if (!fs::exists(fs::symlink_status(path, ec))) return result;

    std::optional<std::string> read = read_whole(path);
    // Another program may hold the file for a moment (a virus scanner, a sync tool): only a file
    // that stays unreadable counts as broken.
    for (int attempt = 0; !read && attempt < READ_RETRIES; ++attempt) {
        // The pauses grow: 50, 100 and 150 ms, so a file is given up after four reads and about
        // 300 ms.
        std::this_thread::sleep_for(READ_RETRY_PAUSE * (attempt + 1));
        // The file may have been removed during the pause; the state is then still Missing.
        if (!fs::exists(fs::symlink_status(path, ec))) return result;
        read = read_whole(path);
    }
    if (!read) {
        result.state = ListFileState::Unreadable;
        result.problem = "read_failed";
        return result;
    }
    const std::string& text = *read;
    // The library's parser skips a byte order mark silently, so it has to be looked for before
    // parsing.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        result.state = ListFileState::Unreadable;
        result.problem = "byte_order_mark";
        return result;
    }
    // Checked before parsing, so that no overly deep tree is ever built.
    if (nested_too_deep(text)) {
        result.state = ListFileState::Unreadable;
        result.problem = "nested_too_deep";
        return result;
    }
    // The false argument turns off exceptions; a syntax error comes back as a discarded value
    // instead.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        result.state = ListFileState::Unreadable;
        result.problem = "invalid_json";
        return result;
    }
    if (!parsed.is_array()) {
        result.state = ListFileState::NotArray;
        return result;
    }
    result.state = ListFileState::Array;
    for (Json& element : parsed) {
        // Other elements are dropped without changing the state: `[{"a":1}, 5]` gives Array with
        // one record.
        if (element.is_object()) result.records.push_back(std::move(element));
    }
    return result;
}

std::string format_json(const nlohmann::ordered_json& value) { return dump(value); }

std::string format_record(const Record& record, const MemberRewrite* rewrite) {
    std::string out;
    RecordWriter(out).record(record, rewrite);
    return out;
}

std::string format_records(const RecordList& records, const MemberRewrite* rewrite) {
    // Matches the library, which dumps an empty array without a line break.
    if (records.empty()) return "[]";
    std::string out;
    RecordWriter writer(out);
    out += "[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        out += "  ";
        writer.record(records[i], rewrite);
        out += i + 1 < records.size() ? ",\n" : "\n";
        // Reserve once the first record shows the typical size, so the text is not regrown.
        if (i == 0) out.reserve(out.size() * records.size() + out.size() * records.size() / 8 + 16);
    }
    out += "]";
    return out;
}

fs::path set_aside_broken_file(const fs::path& path) {
    // A rename keeps the content and modification time and needs no free space, so the
    // unreadable data survive even on a full disk; if it fails the file is left alone. Every
    // incident gets a name of its own, so an earlier backup is never overwritten.
    const std::string base = platform::path_to_utf8(path.stem()) + ".broken-" + utc_stamp();
    // The stamp is fixed before the loop, so names differ only by number:
    // `profiles.broken-20261215T120000Z.json`, then the same with `-2` before the extension.
    for (int n = 1; n <= MAX_BACKUPS_PER_SECOND; ++n) {
        const fs::path backup =
            path.parent_path() / platform::path_from_utf8(base + (n == 1 ? "" : "-" + std::to_string(n)) + ".json");
        // A false result means trying the next number.
        if (platform::rename_if_absent(path, backup)) return backup;
    }
    throw fs::filesystem_error("no free name to set the file aside", path,
                               std::make_error_code(std::errc::file_exists));
}

}  // namespace bexlor::profiles

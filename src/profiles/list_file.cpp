#include "profiles/list_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace bexlor::profiles {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string dump(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace

ListFile read_list_file(const fs::path& path) {
    ListFile result;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return result;

    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
        result.state = ListFileState::Unreadable;
        result.problem = "read_failed";
        return result;
    }
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        result.state = ListFileState::Unreadable;
        result.problem = "byte_order_mark";
        return result;
    }
    if (nested_too_deep(text)) {
        result.state = ListFileState::Unreadable;
        result.problem = "nested_too_deep";
        return result;
    }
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
        if (element.is_object()) result.records.push_back(std::move(element));
    }
    return result;
}

std::string format_json(const nlohmann::ordered_json& value) { return dump(value); }

std::string format_records(const RecordList& records,
                           const std::function<std::optional<Record>(const Record&)>& rewrite) {
    if (records.empty()) return "[]";
    // The same text as dumping the whole array, built record by record: JSON strings never
    // hold a raw line feed, so indenting every line of a record's dump nests it correctly.
    std::string out = "[\n";
    std::string element;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::optional<Record> replacement = rewrite ? rewrite(records[i]) : std::nullopt;
        element = dump(replacement ? *replacement : records[i]);
        if (i == 0) out.reserve(records.size() * (element.size() + element.size() / 8 + 16));
        std::size_t start = 0;
        for (std::size_t newline = element.find('\n'); newline != std::string::npos;
             start = newline + 1, newline = element.find('\n', start)) {
            out += "  ";
            out.append(element, start, newline + 1 - start);
        }
        out += "  ";
        out.append(element, start, std::string::npos);
        out += i + 1 < records.size() ? ",\n" : "\n";
    }
    out += "]";
    return out;
}

fs::path set_aside_broken_file(const fs::path& path) {
    // A rename keeps the content and modification time and needs no free space, so the
    // unreadable data survive even on a full disk; if it fails the file is left alone.
    const fs::path backup = path.parent_path() / (path.stem().string() + ".broken.json");
    fs::rename(path, backup);
    return backup;
}

}  // namespace bexlor::profiles

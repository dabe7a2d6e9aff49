#include "launch/browser_preferences.h"

#include <simdjson.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/launch_error.h"
#include "platform/atomic_file.h"
#include "platform/utf8_path.h"

namespace bexlor::launch {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const std::string PREPARE_FAILED = "Не удалось подготовить профиль: ";

[[noreturn]] void fail(const std::string& reason) { throw LaunchError(PREPARE_FAILED + reason); }

// Browsers keep large preference files (site settings, extensions); they are checked with a
// validating parser fast enough for every start, and rewritten only by splicing the members
// that change, so every other byte stays as the browser wrote it.
// Sets the group's required members in `object`; true when one of them had another value.
bool set_required_members(json& object, std::string_view group) {
    bool changed = false;
    for (const auto& p : PROXIED_PROFILE_PREFERENCES) {
        if (p.group != group) continue;
        json& member = object[std::string(p.name)];
        json value = json::parse(p.value_json);
        if (member == value) continue;
        member = std::move(value);
        changed = true;
    }
    return changed;
}

std::string required_object_text(std::string_view group) {
    json object = json::object();
    set_required_members(object, group);
    return object.dump();
}

simdjson::padded_string read_preferences(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) fail("не удалось прочитать " + platform::path_to_utf8(path) + ": " + ec.message());
    std::ifstream in(path, std::ios::binary);
    simdjson::padded_string content(static_cast<std::size_t>(size));
    const auto expected = static_cast<std::streamsize>(size);
    if (!in || !in.read(content.data(), expected) || in.gcount() != expected) {
        fail("не удалось прочитать " + platform::path_to_utf8(path) + ".");
    }
    return content;
}

bool member_holds(simdjson::dom::object object, const RequiredPreference& p) {
    for (auto field : object) {
        if (field.key == p.name && simdjson::minify(field.value) == p.value_json) return true;
    }
    return false;
}

// Whether every top-level member of each required group is an object holding its members
// (duplicated names included: which one a reader keeps is its own business).
bool holds_everything(simdjson::dom::object root) {
    for (const auto& p : PROXIED_PROFILE_PREFERENCES) {
        bool seen = false;
        for (auto field : root) {
            if (field.key != p.group) continue;
            seen = true;
            simdjson::dom::object group;
            if (field.value.get(group) != simdjson::SUCCESS || !member_holds(group, p)) return false;
        }
        if (!seen) return false;
    }
    return true;
}

std::string merged_group(std::string_view group, std::string_view raw_value) {
    json value = json::parse(raw_value);
    if (!value.is_object()) return required_object_text(group);
    set_required_members(value, group);
    return value.dump();
}

struct Splice {
    std::size_t begin, end;
    std::string text;
};

bool is_required_group(std::string_view key) {
    return std::any_of(std::begin(PROXIED_PROFILE_PREFERENCES), std::end(PROXIED_PROFILE_PREFERENCES),
                       [&](const RequiredPreference& p) { return p.group == key; });
}

// `"group":{...}` for each required group not in `present`, each after a comma unless `first`.
std::string missing_groups(std::vector<std::string_view> present, bool first) {
    std::string text;
    for (const auto& p : PROXIED_PROFILE_PREFERENCES) {
        if (std::find(present.begin(), present.end(), p.group) != present.end()) continue;
        present.push_back(p.group);
        if (!first) text += ',';
        first = false;
        text += json(std::string(p.group)).dump() + ':' + required_object_text(p.group);
    }
    return text;
}

std::string fresh_preferences() { return "{" + missing_groups({}, true) + "}"; }

// Where each top-level member of a required group sits in `text`, with its merged value; this
// second pass is needed only when such a member exists.
std::vector<Splice> group_splices(const simdjson::padded_string& text, std::vector<std::string_view>& present) {
    simdjson::ondemand::parser parser;
    auto document = parser.iterate(text);
    std::vector<Splice> splices;
    simdjson::ondemand::object root;
    if (document.get_object().get(root) != simdjson::SUCCESS) fail("Preferences не разобран.");
    for (auto field : root) {
        std::string_view key;
        simdjson::ondemand::value value;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS || field.value().get(value) != simdjson::SUCCESS) {
            fail("Preferences не разобран.");
        }
        if (!is_required_group(key)) continue;
        std::string group(key);  // the key's storage is reused by the next one
        std::string_view raw;
        simdjson::ondemand::json_type type;
        if (value.type().get(type) != simdjson::SUCCESS) fail("Preferences не разобран.");
        simdjson::error_code error = simdjson::SUCCESS;
        if (type == simdjson::ondemand::json_type::object) {
            simdjson::ondemand::object object;
            error = value.get_object().get(object);
            if (!error) error = object.raw_json().get(raw);
        } else if (type == simdjson::ondemand::json_type::array) {
            simdjson::ondemand::array array;
            error = value.get_array().get(array);
            if (!error) error = array.raw_json().get(raw);
        } else {
            raw = value.raw_json_token();
        }
        if (error != simdjson::SUCCESS) fail("Preferences не разобран.");
        const auto begin = static_cast<std::size_t>(raw.data() - text.data());
        splices.push_back({begin, begin + raw.size(), merged_group(group, raw)});
        for (const auto& p : PROXIED_PROFILE_PREFERENCES) {
            if (p.group == group) present.push_back(p.group);
        }
    }
    return splices;
}

// The document with each required group's value replaced by its merged form and the missing
// groups appended before the closing brace; `text` is already known to be a valid JSON object.
std::string merged_preferences(const simdjson::padded_string& text, simdjson::dom::object root) {
    std::vector<std::string_view> present;
    std::vector<Splice> splices;
    const bool any_group = std::any_of(root.begin(), root.end(), [](const simdjson::dom::key_value_pair& field) {
        return is_required_group(field.key);
    });
    if (any_group) splices = group_splices(text, present);
    std::string appended = missing_groups(present, root.size() == 0);
    if (!appended.empty()) {
        const auto closing = std::string_view(text.data(), text.size()).find_last_of('}');
        splices.push_back({closing, closing, std::move(appended)});
    }

    std::string out;
    out.reserve(text.size() + 256);
    std::size_t at = 0;
    for (const auto& splice : splices) {
        out.append(text.data() + at, splice.begin - at);
        out += splice.text;
        at = splice.end;
    }
    out.append(text.data() + at, text.size() - at);
    return out;
}

// The document with the required members, or empty when it holds them already, or nothing when
// it is not a JSON object.
std::optional<std::string> merged_by_full_parse(std::string_view text) {
    json root = json::parse(text, nullptr, false);
    if (!root.is_object()) return std::nullopt;
    bool changed = false;
    for (const auto& p : PROXIED_PROFILE_PREFERENCES) {
        json& group = root[std::string(p.group)];
        if (!group.is_object()) group = json::object();
        changed = set_required_members(group, p.group) || changed;
    }
    return changed ? root.dump() : std::string();
}

// A file the browser cannot read would make it start with its defaults, and leak.
void set_aside(const fs::path& path) {
    std::error_code ec;
    for (int n = 0; n < 1000; ++n) {
        fs::path aside = path;
        aside += n == 0 ? ".invalid" : ".invalid." + std::to_string(n);
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        fs::rename(path, aside, ec);
        if (ec) fail("не удалось отложить повреждённый " + platform::path_to_utf8(path) + ": " + ec.message());
        return;
    }
    fail("не удалось отложить повреждённый " + platform::path_to_utf8(path) + ".");
}

void write_preferences(const fs::path& path, std::string_view text) {
    try {
        platform::replace_file_atomically(path, text, platform::FileAccess::OwnerOnly);
    } catch (const fs::filesystem_error& e) {
        fail("не удалось записать " + platform::path_to_utf8(path) + ": " + e.code().message());
    }
}

}  // namespace

fs::path browser_preferences_path(const fs::path& data_dir) { return data_dir / "Default" / "Preferences"; }

void protect_browser_preferences(const fs::path& data_dir) {
    const fs::path path = browser_preferences_path(data_dir);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        fail("не удалось прочитать " + platform::path_to_utf8(path) + ": " + ec.message());
    }
    if (!fs::exists(status)) {
        write_preferences(path, fresh_preferences());
        return;
    }
    if (!fs::is_regular_file(status)) fail(platform::path_to_utf8(path) + " не является файлом.");

    const auto text = read_preferences(path);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    const auto error = parser.parse(text).get(root);
    std::optional<std::string> merged;
    if (error == simdjson::NUMBER_ERROR) {
        // Numbers beyond 64 bits are still JSON the browser reads (as doubles), which the fast
        // parser refuses; the full parser takes them, keeping the order of every member.
        merged = merged_by_full_parse(std::string_view(text.data(), text.size()));
        if (merged && merged->empty()) return;
    } else if (error == simdjson::SUCCESS && root.is_object()) {
        if (holds_everything(root.get_object().value_unsafe())) return;
        merged = merged_preferences(text, root.get_object().value_unsafe());
    }

    // A user who made the file read-only keeps it as it is; the profile does not start unprotected.
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) {
        fail("файл " + platform::path_to_utf8(path) + " доступен только для чтения.");
    }
    if (!merged) {
        set_aside(path);
        merged = fresh_preferences();
    }
    write_preferences(path, *merged);
}

}  // namespace bexlor::launch

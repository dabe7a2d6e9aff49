// The on-disk form of the record lists: one JSON array of objects, two-space indent, UTF-8 as
// is, no trailing newline. Reading tells a missing, a non-array and an unreadable file apart.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bexlor::profiles {

using Record = nlohmann::ordered_json;
using RecordList = std::vector<Record>;

/// Deeper nesting than any record needs; deeper files are treated as unreadable so that
/// recursive JSON code never runs out of stack on them.
inline constexpr int MAX_JSON_DEPTH = 256;

enum class ListFileState { Missing, Array, NotArray, Unreadable };

struct ListFile {
    ListFileState state = ListFileState::Missing;
    RecordList records;   // the object elements, for Array
    std::string problem;  // why, for Unreadable: a short code for the log
};

ListFile read_list_file(const std::filesystem::path& path);

/// The file text of a JSON value.
std::string format_json(const nlohmann::ordered_json& value);

/// The file text of `records`. `rewrite` may return a changed copy of a record to write instead
/// (passwords are protected that way without copying the whole list).
std::string format_records(const RecordList& records,
                           const std::function<std::optional<Record>(const Record&)>& rewrite = {});

/// Moves an unreadable `path` to `<stem>.broken.json` beside it (replacing an earlier one,
/// keeping its modification time). Throws std::filesystem::filesystem_error when it cannot.
std::filesystem::path set_aside_broken_file(const std::filesystem::path& path);

}  // namespace bexlor::profiles

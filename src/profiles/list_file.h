// The on-disk form of the record lists: one JSON array of objects, two-space indent, UTF-8 as
// is, no trailing newline. Reading tells a missing, a non-array and an unreadable file apart.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

/// Reads `path`; a read that fails is tried again a few times before the file counts as unreadable.
ListFile read_list_file(const std::filesystem::path& path);

/// The file text of a JSON value.
std::string format_json(const nlohmann::ordered_json& value);

/// A member written in another form than it has in memory: `member` of the object that a
/// record holds under `holder` (a proxy config's password, protected at rest).
struct MemberRewrite {
    std::string_view holder;
    std::string_view member;
    /// The text to write for the member's value, or nullopt to write the value as it is.
    std::function<std::optional<std::string>(const nlohmann::ordered_json&)> rewrite;
};

/// The file text of `records`, byte for byte what dumping the whole array would give (with
/// `rewrite` applied), without copying any record.
std::string format_records(const RecordList& records, const MemberRewrite* rewrite = nullptr);

/// The text of one record as format_records writes it inside the array (after its indent).
std::string format_record(const Record& record, const MemberRewrite* rewrite = nullptr);

/// Moves an unreadable `path` to `<stem>.broken-<UTC time>.json` beside it (a name no earlier
/// backup has; the modification time stays). Throws std::filesystem::filesystem_error when it cannot.
std::filesystem::path set_aside_broken_file(const std::filesystem::path& path);

}  // namespace bexlor::profiles

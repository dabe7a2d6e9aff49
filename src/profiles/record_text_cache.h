// The text of a list that is saved again after every change. Each record's text is kept with a
// copy of the record it was made from, so a save formats only the records that changed.
#pragma once

#include "profiles/list_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bexlor::profiles {

/// True when `a` and `b` would be written as the same text: the same types throughout (1 and
/// 1.0 differ), the same members in the same order, floating-point values bit for bit.
bool same_record_text(const Record& a, const Record& b);

class RecordTextCache {
public:
    /// Exactly format_records(records, rewrite), valid until the next call. Records are matched
    /// by their text `id`; a record is formatted again whenever it differs from the one its
    /// kept text was made from. `rewrite` must do the same on every call (kept texts carry its
    /// results).
    std::string_view format(const RecordList& records, const MemberRewrite* rewrite);

private:
    struct Entry {
        Record record;
        std::string text;
        std::uint64_t generation = 0;  // of the last format that used it
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> by_id_;
    std::uint64_t generation_ = 0;
    std::vector<const std::string*> pieces_;
    std::string text_;
};

}  // namespace bexlor::profiles

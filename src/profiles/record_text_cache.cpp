#include "profiles/record_text_cache.h"

#include <cstring>
#include <deque>

namespace bexlor::profiles {

namespace {

using Json = nlohmann::ordered_json;

const std::string* text_id(const Record& record) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find("id");
    if (it == record.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

bool same_record_text(const Record& a, const Record& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& left = a.get_ref<const Json::object_t&>();
            const auto& right = b.get_ref<const Json::object_t&>();
            if (left.size() != right.size()) return false;
            for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
                if (l->first != r->first || !same_record_text(l->second, r->second)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same_record_text(a[i], b[i])) return false;
            }
            return true;
        }
        case Json::value_t::number_float: {
            // 0.0 and -0.0 compare equal but are written differently.
            const double left = a.get<double>();
            const double right = b.get<double>();
            return std::memcmp(&left, &right, sizeof left) == 0;
        }
        default:
            return a == b;
    }
}

std::string_view RecordTextCache::format(const RecordList& records, const MemberRewrite* rewrite) {
    if (records.empty()) {
        by_id_.clear();
        return "[]";
    }
    // A text is used only for a record equal to the one it was made from. Entries stay in
    // place between saves: rebuilding the table would cost more allocations than the formats
    // it saves.
    ++generation_;
    std::size_t used = 0;
    std::vector<const std::string*>& pieces = pieces_;
    pieces.assign(records.size(), nullptr);
    std::deque<std::string> uncached;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        const std::string* id = text_id(record);
        if (id == nullptr) {
            pieces[i] = &uncached.emplace_back(format_record(record, rewrite));
            continue;
        }
        auto [it, added] = by_id_.try_emplace(*id);
        Entry& entry = it->second;
        if (!added && entry.generation == generation_) {
            // A repeated id: the kept text already stands for an earlier record of this list.
            pieces[i] = same_record_text(entry.record, record) ? &entry.text
                                                               : &uncached.emplace_back(format_record(record, rewrite));
            continue;
        }
        if (added || !same_record_text(entry.record, record)) {
            // The record is kept only with its finished text: when formatting throws (a seal
            // refused), the entry must not claim a text it does not have.
            std::string text = format_record(record, rewrite);
            entry.record = record;
            entry.text = std::move(text);
        }
        entry.generation = generation_;
        ++used;
        pieces[i] = &entry.text;
    }
    // Texts of records that are gone.
    if (used < by_id_.size()) {
        std::erase_if(by_id_, [this](const auto& item) { return item.second.generation != generation_; });
    }

    std::size_t size = 2 + records.size() * 4;
    for (const std::string* piece : pieces) size += piece->size();
    // The text stays for the next save: on some systems fresh pages for megabytes of text
    // cost more than formatting them.
    std::string& out = text_;
    out.clear();
    out.reserve(size);
    out += "[\n";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out += "  ";
        out += *pieces[i];
        out += i + 1 < pieces.size() ? ",\n" : "\n";
    }
    out += "]";
    return out;
}

}  // namespace bexlor::profiles

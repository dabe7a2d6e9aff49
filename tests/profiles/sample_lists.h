// Record lists that the crash and failure tests write from two processes and compare.
#pragma once

#include "profiles/list_file.h"

#include <string>

namespace bexlor::profiles::test {

inline RecordList sample_profiles(int count, const std::string& tag) {
    RecordList list;
    for (int i = 0; i < count; ++i) {
        list.push_back({{"id", tag + std::to_string(i)},
                        {"name", "Профиль " + tag + " " + std::to_string(i)},
                        {"folder_id", ""},
                        {"window_color", "#7C3AED"},
                        {"selected", i % 2 == 0},
                        {"created_at", 1700000000 + i}});
    }
    return list;
}

}  // namespace bexlor::profiles::test

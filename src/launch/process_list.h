// The system's process list as `ps -axo pid=,command=` prints it, and the processes of one
// application bundle in it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bexlor::launch {

struct ProcessRow {
    long pid = 0;
    std::string command;
};

/// One row per line that has a PID of digits only and a command after it; other lines are skipped.
std::vector<ProcessRow> parse_process_rows(std::string_view ps_output);

/// Rows whose command is the executable itself, alone or followed by its arguments.
std::set<long> main_process_ids(const std::vector<ProcessRow>& rows, const std::filesystem::path& executable);

/// Rows whose command mentions the bundle anywhere: the main process and its helpers.
std::set<long> bundle_process_ids(const std::vector<ProcessRow>& rows, const std::filesystem::path& bundle);

}  // namespace bexlor::launch

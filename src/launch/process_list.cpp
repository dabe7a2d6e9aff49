/*
 * Turns the text of a process listing into rows and then picks PIDs out of those rows by their
 * command text. Parsing comes first; the two selectors take its rows and share no state, so one
 * listing can serve both. Matching is plain string comparison on the path, without a look at the
 * file system.
 */
#include "launch/process_list.h"

#include <charconv>

#include "core/app_text.h"

namespace bexlor::launch {

namespace {

constexpr std::string_view SPACES = " \t\r\n\f\v";

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::vector<ProcessRow> parse_process_rows(std::string_view ps_output) {
    std::vector<ProcessRow> rows;
    while (!ps_output.empty()) {
        auto end = ps_output.find('\n');
        std::string_view line = app::trim_whitespace(ps_output.substr(0, end));
        // Without a newline the line above took the whole rest, so all of it is removed and the
        // loop ends.
        ps_output.remove_prefix(end == std::string_view::npos ? ps_output.size() : end + 1);
        if (line.empty()) continue;

        auto gap = line.find_first_of(SPACES);
        if (gap == std::string_view::npos) continue;
        std::string_view pid_text = line.substr(0, gap);
        // Skips the whole run of blanks: "12   /bin/a -b" gives PID 12 and "/bin/a -b".
        std::string_view command = line.substr(line.find_first_not_of(SPACES, gap));
        if (!all_digits(pid_text)) continue;
        long pid = 0;
        auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (parsed.ec != std::errc()) continue;  // more digits than any PID has
        rows.push_back({pid, std::string(command)});
    }
    return rows;
}

std::set<long> main_process_ids(const std::vector<ProcessRow>& rows, const std::filesystem::path& executable) {
    const std::string path = executable.string();
    std::set<long> ids;
    for (const auto& row : rows) {
        // The added space keeps longer names out: for /A/App, "/A/App --x" matches and
        // "/A/AppHelper" does not.
        if (row.command == path || row.command.starts_with(path + " ")) ids.insert(row.pid);
    }
    return ids;
}

std::set<long> bundle_process_ids(const std::vector<ProcessRow>& rows, const std::filesystem::path& bundle) {
    const std::string path = bundle.string();
    std::set<long> ids;
    for (const auto& row : rows) {
        if (row.command.find(path) != std::string::npos) ids.insert(row.pid);
    }
    return ids;
}

}  // namespace bexlor::launch

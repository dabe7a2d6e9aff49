/*
 * Answers questions about processes from the numbered folders in /proc. The family search takes
 * one snapshot of state, parent and group for the processes it can read, then works on that
 * snapshot alone. The argument searches compare the folder's owner with our user before they look
 * at the command line. Processes come and go during a scan, so a file that cannot be read counts
 * as a process that is not there.
 */
#include "platform/process_family.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace bexlor::platform {

namespace {

struct Parents {
    char state = 0;
    long parent = 0;
    long group = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses,
// so the fields are counted from the last ')'.
std::optional<Parents> read_stat(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // For "12 (a) b) S 1 12" the last ')' is the one after b, which leaves " S 1 12" to scan:
    // state S, parent 1, group 12.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    Parents parents;
    const std::string rest = line.substr(close + 1);
    if (std::sscanf(rest.c_str(), " %c %ld %ld", &parents.state, &parents.parent, &parents.group) != 3) {
        return std::nullopt;
    }
    return parents;
}

// Zombie or dead: ended, only not reaped yet.
bool has_ended(const Parents& parents) { return parents.state == 'Z' || parents.state == 'X'; }

// Every process listed in /proc, by its ID.
std::map<long, std::filesystem::path> process_folders() {
    std::map<long, std::filesystem::path> folders;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        char* end = nullptr;
        const long each = std::strtol(name.c_str(), &end, 10);
        // Skips entries that are not process IDs, such as "self": strtol must have consumed the
        // whole name.
        if (name.empty() || *end != '\0') continue;
        folders[each] = it->path();
    }
    return folders;
}

}  // namespace

std::set<long> process_family(long pid) {
    std::map<long, Parents> processes;
    for (const auto& [each, folder] : process_folders()) {
        // A process that ended since the listing gives no stat and is skipped, as are zombies.
        if (const auto parents = read_stat(folder / "stat"); parents && !has_ended(*parents)) processes[each] = *parents;
    }
    // The starting pid is in the result even when no such process runs.
    std::set<long> family{pid};
    for (const auto& [each, parents] : processes) {
        if (parents.group == pid) family.insert(each);
    }
    // Descendants: grow the set until no process has its parent in it.
    for (bool grew = true; grew;) {
        // One pass is not enough, because the map is ordered by ID and a child can have a lower ID
        // than its parent. With pid 50, 70 a child of 50 and 60 a child of 70, the first pass adds
        // 70, the second adds 60 and the third ends the loop.
        grew = false;
        for (const auto& [each, parents] : processes) {
            if (!family.contains(each) && family.contains(parents.parent)) {
                family.insert(each);
                grew = true;
            }
        }
    }
    return family;
}

namespace {

bool has_argument(const std::filesystem::path& folder, std::string_view argument) {
    struct stat owner {};
    if (::stat(folder.c_str(), &owner) != 0 || owner.st_uid != ::getuid()) return false;
    // The arguments, each ended by a NUL; an ended process has none.
    std::ifstream in(folder / "cmdline", std::ios::binary);
    for (std::string each; std::getline(in, each, '\0');) {
        // The whole argument must match; a part of one does not count.
        if (each == argument) return true;
    }
    return false;
}

}  // namespace

std::set<long> processes_with_argument(std::string_view argument) {
    std::set<long> found;
    for (const auto& [each, folder] : process_folders()) {
        if (has_argument(folder, argument)) found.insert(each);
    }
    return found;
}

bool process_has_argument(long pid, std::string_view argument) {
    return pid > 0 && has_argument(std::filesystem::path("/proc") / std::to_string(pid), argument);
}

bool own_process_running(long pid) {
    const std::filesystem::path folder = std::filesystem::path("/proc") / std::to_string(pid);
    struct stat owner {};
    if (pid <= 0 || ::stat(folder.c_str(), &owner) != 0 || owner.st_uid != ::getuid()) return false;
    const auto parents = read_stat(folder / "stat");
    // The folder of a zombie stays until it is reaped, so its existence alone does not prove that
    // the process runs.
    return parents && !has_ended(*parents);
}

void kill_process(long pid) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);  // never 0 or -1: those name groups
}

}  // namespace bexlor::platform

#include "platform/process_family.h"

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
    long parent = 0;
    long group = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses,
// so the fields are counted from the last ')'.
std::optional<Parents> read_stat(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    Parents parents;
    const std::string rest = line.substr(close + 1);
    if (std::sscanf(rest.c_str(), " %c %ld %ld", &state, &parents.parent, &parents.group) != 3) return std::nullopt;
    return parents;
}

}  // namespace

std::set<long> process_family(long pid) {
    std::map<long, Parents> processes;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        char* end = nullptr;
        const long each = std::strtol(name.c_str(), &end, 10);
        if (name.empty() || *end != '\0') continue;
        if (const auto parents = read_stat(it->path() / "stat")) processes[each] = *parents;
    }
    std::set<long> family{pid};
    for (const auto& [each, parents] : processes) {
        if (parents.group == pid) family.insert(each);
    }
    // Descendants: grow the set until no process has its parent in it.
    for (bool grew = true; grew;) {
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

}  // namespace bexlor::platform

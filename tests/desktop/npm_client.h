// puppeteer-core from npm for the tests, installed once into a cache folder outside the work
// tree (BEXLOR_NPM_DIR, else ~/.cache/bexlor-test-npm), without any browser download.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace bexlor::test {

inline constexpr const char* PUPPETEER_PACKAGE = "puppeteer-core@22";

/// The node_modules folder holding puppeteer-core; empty when node or npm is missing or the
/// install failed (the caller skips).
inline std::filesystem::path puppeteer_modules() {
    if (find_program("node").empty() || find_program("npm").empty()) return {};
    std::filesystem::path dir;
    if (const char* chosen = std::getenv("BEXLOR_NPM_DIR"); chosen != nullptr && chosen[0] != '\0') {
        dir = chosen;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        dir = std::filesystem::path(home) / ".cache" / "bexlor-test-npm";
    } else {
        return {};
    }
    const std::filesystem::path modules = dir / "node_modules";
    if (std::filesystem::exists(modules / "puppeteer-core" / "package.json")) return modules;
    std::filesystem::create_directories(dir);
    const std::string command = "cd '" + dir.string() + "' && PUPPETEER_SKIP_DOWNLOAD=1 timeout 300 npm install --prefix '" +
                                dir.string() + "' " + PUPPETEER_PACKAGE + " --no-audit --no-fund >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return std::filesystem::exists(modules / "puppeteer-core" / "package.json") ? modules : std::filesystem::path();
}

}  // namespace bexlor::test

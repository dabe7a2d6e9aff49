// The automation libraries (puppeteer-core, playwright-core) from npm for the tests, at the
// versions tests/desktop/npm/package-lock.json pins: installed once with `npm ci` into a cache
// folder outside the work tree (BEXLOR_NPM_DIR, else ~/.cache/bexlor-test-npm), one folder per
// lock file, without any browser download.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "test_support.h"

namespace bexlor::test {

/// The node_modules folder holding both libraries; empty when node or npm is missing or the
/// install failed (the caller skips).
inline std::filesystem::path automation_modules() {
    namespace fs = std::filesystem;
    if (find_program("node").empty() || find_program("npm").empty()) return {};
    fs::path base;
    if (const char* chosen = std::getenv("BEXLOR_NPM_DIR"); chosen != nullptr && chosen[0] != '\0') {
        base = chosen;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        base = fs::path(home) / ".cache" / "bexlor-test-npm";
    } else {
        return {};
    }
    const fs::path pinned = fs::path(BEXLOR_SOURCE_DIR) / "tests" / "desktop" / "npm";
    const std::string lock = read_file(pinned / "package-lock.json");
    const fs::path dir = base / ("lock-" + std::to_string(std::hash<std::string>{}(lock)));
    const fs::path modules = dir / "node_modules";
    const auto installed = [&] {
        return fs::exists(modules / "puppeteer-core" / "package.json") && fs::exists(modules / "playwright-core" / "package.json");
    };
    if (installed()) return modules;
    fs::create_directories(dir);
    for (const char* file : {"package.json", "package-lock.json"}) {
        fs::copy_file(pinned / file, dir / file, fs::copy_options::overwrite_existing);
    }
    const std::string command = "cd '" + dir.string() +
                                "' && PUPPETEER_SKIP_DOWNLOAD=1 PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 300 npm ci "
                                "--no-audit --no-fund >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return installed() ? modules : fs::path();
}

}  // namespace bexlor::test

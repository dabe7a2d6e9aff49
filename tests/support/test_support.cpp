/*
 * Implements the test helpers that are the same on every platform: stopping child processes,
 * scratch directories, whole-file reads and writes, a launcher script for Chromium and the path
 * overload of ScopedEnv. The helpers that set up or read files throw when they fail. end_process
 * and the TempDir destructor swallow errors instead, so cleanup cannot replace a test's own
 * result.
 */
#include "test_support.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/utf8_path.h"

namespace bexlor::test {

namespace fs = std::filesystem;

void end_process(platform::Process& process, bool politely) {
    try {
        if (politely) {
            process.terminate();
            try {
                process.wait(std::chrono::seconds(5));
                // Reaped in time, so no kill is needed; a timeout falls through to it.
                return;
            } catch (const platform::ProcessTimeout&) {
            }
        }
        process.kill();
        process.wait(std::chrono::seconds(5));
    } catch (...) {
    }
}

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("bexlor-test-" + std::to_string(rd()));
        // False means the directory already exists, so a name another run holds leads to a new
        // number instead of a shared folder.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders read-only to provoke failures; open them up again before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Setting permissions follows links, so a symlink is skipped to keep its target outside
        // the tree unchanged.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // The iterator visits only what lies below path_, not path_ itself.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view data) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_chromium_wrapper(const fs::path& bin_dir, const fs::path& chromium) {
    const fs::path wrapper = bin_dir / "chromium";
    // exec replaces the shell, so signals sent to the child reach the browser itself.
    write_file(wrapper, "#!/bin/sh\nexec '" + chromium.string() +
                            "' --no-sandbox --disable-gpu --disable-dev-shm-usage "
                            "--disable-background-networking --disable-component-update --disable-sync "
                            "--password-store=basic --use-mock-keychain \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
}

ScopedEnv::ScopedEnv(std::string name, const fs::path& value)
    : ScopedEnv(std::move(name), platform::path_to_utf8(value).c_str()) {}

}  // namespace bexlor::test

/*
 * Tidies the updates directory in three passes: leftover part files, installers beyond the newest
 * few, then version directories that have become empty. The order matters, because a directory can
 * go only after the files in it are gone. Once the directory exists, file-system errors go into
 * error codes, so an entry that cannot be removed is left behind.
 */
#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/utf8_path.h"
#include "updates/updater.h"

namespace bexlor::updates {

namespace fs = std::filesystem;

namespace {

// The prefix takes 12 characters and the suffix 4, hence 16; whatever stands between them is not
// checked.
bool is_installer_name(const std::string& name) {
    return name.size() >= 16 && name.starts_with("TovaneSetup-") && name.ends_with(".exe");
}

struct Installer {
    fs::path path;
    fs::file_time_type modified;
};

// Real version directories only: a link leading out of the updates directory is never entered,
// so tidying cannot delete anything elsewhere.
std::vector<fs::path> version_dirs(const fs::path& updates_dir) {
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(updates_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            dirs.push_back(it->path());
        }
    }
    return dirs;
}

void remove_part_files(const fs::path& updates_dir) {
    std::error_code ec;
    // Paths are collected first and removed after the walk, so the iterator never steps through a
    // tree that is changing under it.
    std::vector<fs::path> parts;
    for (fs::recursive_directory_iterator it(updates_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (platform::path_to_utf8(it->path().filename()).ends_with(".part") && !it->is_directory(ec)) {
            parts.push_back(it->path());
        }
    }
    for (const auto& part : parts) {
        fs::remove(part, ec);
    }
}

}  // namespace

void cleanup_updates(int keep_installers, const fs::path& updates_dir) {
    fs::create_directories(updates_dir);
    remove_part_files(updates_dir);

    std::error_code ec;
    std::vector<Installer> installers;
    for (const auto& dir : version_dirs(updates_dir)) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_installer_name(platform::path_to_utf8(it->path().filename())) && it->is_regular_file(ec)) {
                // If the time cannot be read, last_write_time gives the smallest time value, so
                // such an installer sorts as the oldest.
                installers.push_back({it->path(), it->last_write_time(ec)});
            }
        }
    }
    std::sort(installers.begin(), installers.end(),
              [](const Installer& a, const Installer& b) { return a.modified > b.modified; });

    // A negative count becomes 0, which keeps none; cast directly, -1 would turn into a huge
    // number. With 5 installers and a count of 2, indexes 2, 3 and 4 are removed.
    const auto keep = static_cast<std::size_t>(std::max(keep_installers, 0));
    for (std::size_t i = keep; i < installers.size(); ++i) {
        const fs::path& installer = installers[i].path;
        // One locked file (a running helper on Windows) must not stop the rest of the tidying.
        fs::remove(installer.parent_path() / "TovaneUpdater.exe", ec);
        fs::remove(installer, ec);
    }

    for (const auto& dir : version_dirs(updates_dir)) {
        if (fs::is_empty(dir, ec) && !ec) {
            fs::remove(dir, ec);
        }
    }
}

}  // namespace bexlor::updates

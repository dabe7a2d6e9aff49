/*
 * Decides where an installer belongs on disk and whether the file there matches the manifest. The
 * checks run from cheap to costly: names and URL, resolved place, file type, size, then the
 * digest. The first mismatch throws an UpdateError, so a normal return means that all of them
 * passed.
 */
#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/utf8_path.h"
#include "updates/sha256.h"
#include "updates/updater.h"

namespace bexlor::updates {

namespace fs = std::filesystem;

namespace {

bool ends_with_exe(const fs::path& path) {
    std::string name = platform::path_to_utf8(path.filename());
    // Keeps end() - 4 below from stepping before the start of a short name.
    if (name.size() < 4) {
        return false;
    }
    std::transform(name.end() - 4, name.end(), name.end() - 4,
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.ends_with(".exe");
}

}  // namespace

std::pair<fs::path, fs::path> installer_paths(const UpdateManifest& manifest, const fs::path& updates_dir) {
    fs::path final_path = updates_dir / manifest.version / manifest.filename;
    fs::path part_path = final_path;
    // += extends the file name itself, where /= would add a directory level. Both paths share a
    // directory, so the final rename stays within it.
    part_path += ".part";
    return {std::move(part_path), std::move(final_path)};
}

void verify_installer(const fs::path& path, const UpdateManifest& manifest, const fs::path& updates_dir) {
    // Runs first because the version and file name are used below to build the expected path.
    check_download_url(manifest.version, manifest.filename, manifest.download_url);

    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) {
        throw UpdateError(UpdateErrorCode::InstallFailed, "installer missing");
    }
    // Only the updates directory itself is resolved for the expected place: a version directory
    // or installer that is a link leading elsewhere does not count as being in place.
    const fs::path root = fs::canonical(updates_dir, ec);
    if (ec || resolved != root / manifest.version / manifest.filename || !ends_with_exe(resolved)) {
        throw UpdateError(UpdateErrorCode::InstallFailed, "installer not in its place");
    }
    if (!fs::is_regular_file(resolved, ec)) {
        throw UpdateError(UpdateErrorCode::InstallFailed, "installer not a regular file");
    }
    // A wrong size is rejected here without reading the whole file for its digest.
    const auto size = fs::file_size(resolved, ec);
    if (ec || size != manifest.size) {
        throw UpdateError(UpdateErrorCode::SizeMismatch, "installer size differs");
    }
    std::string digest;
    try {
        digest = file_sha256(resolved);
    } catch (const fs::filesystem_error&) {
        throw UpdateError(UpdateErrorCode::InstallFailed, "installer unreadable");
    }
    // Compared as text, so letter case matters; the manifest holds lower-case digits.
    if (digest != manifest.sha256) {
        throw UpdateError(UpdateErrorCode::HashMismatch, "installer digest differs");
    }
}

}  // namespace bexlor::updates

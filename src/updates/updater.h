// Checking the update site, downloading and verifying the installer, tidying the updates
// directory and handing the installer to the update helper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "core/app_paths.h"
#include "updates/manifest.h"
#include "updates/update_error.h"
#include "updates/version.h"

namespace bexlor::updates {

struct UpdateCheck {
    UpdateManifest manifest;
    bool available = false;  // the manifest's version is newer than the running one
};

/// Bytes written so far, the manifest's size, average bytes per second since the request began.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total, double speed)>;

/// Fetches and validates the manifest. Transport failures, redirects and HTTP error statuses are
/// UPDATE_CHECK_FAILED; anything wrong with the answer itself is UPDATE_MANIFEST_INVALID.
UpdateCheck check_for_update(std::string_view current_version,
                             std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

/// (download path, final path): <updates>/<version>/<filename>, and the same with ".part".
std::pair<std::filesystem::path, std::filesystem::path> installer_paths(
    const UpdateManifest& manifest, const std::filesystem::path& updates_dir = app::updates_dir());

/// Returns normally only when `path`, links resolved, is exactly the installer's place inside the
/// updates directory and the file has the manifest's size and digest.
void verify_installer(const std::filesystem::path& path, const UpdateManifest& manifest,
                      const std::filesystem::path& updates_dir = app::updates_dir());

/// Downloads the installer (or finds it already verified) and returns its final path. `cancel`
/// is read between pieces of the transfer; `progress` (may be empty) runs on the calling thread.
/// `timeout` is how long the transfer may wait for data.
std::filesystem::path download_update(const UpdateManifest& manifest, const std::atomic<bool>& cancel,
                                      const DownloadProgress& progress,
                                      std::chrono::milliseconds timeout = DOWNLOAD_TIMEOUT,
                                      const std::filesystem::path& updates_dir = app::updates_dir());

/// Deletes leftover downloads and all but the newest `keep_installers` installers with their
/// helper copies. Throws std::filesystem::filesystem_error when the directory cannot be made.
void cleanup_updates(int keep_installers = 2, const std::filesystem::path& updates_dir = app::updates_dir());

/// Verifies the installer, copies the helper next to it and starts the copy without waiting.
/// Returns the helper's process id.
long launch_updater_helper(const std::filesystem::path& installer, const UpdateManifest& manifest,
                           long current_pid, const std::filesystem::path& updates_dir = app::updates_dir(),
                           const std::filesystem::path& program_dir = app::program_dir());

}  // namespace bexlor::updates

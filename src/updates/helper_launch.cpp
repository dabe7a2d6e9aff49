/*
 * Starts the separate helper program that is given the installer, and returns its process id. The
 * installer is verified first, then the helper is copied beside it, and the copy is started with
 * the process id, paths, digest and size as arguments. Failures to find, copy or start the helper
 * are reported as InstallFailed.
 */
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "platform/utf8_path.h"
#include "updates/sha256.h"
#include "updates/updater.h"

namespace bexlor::updates {

namespace fs = std::filesystem;

namespace {

constexpr const char* HELPER_NAME = "TovaneUpdater.exe";
constexpr const char* HELPER_TEMP_NAME = "TovaneUpdater.tmp";
constexpr const char* APP_NAME = "Bexlor.exe";

// Being noreturn, it lets a function with a result end in this call without a return statement.
[[noreturn]] void install_failed(const std::string& detail) {
    throw UpdateError(UpdateErrorCode::InstallFailed, detail);
}

// Copies the helper beside the installer under a temporary name, checks the copy against the
// source and only then puts it in place.
fs::path copy_helper(const fs::path& source, const fs::path& target_dir) {
    const fs::path temp = target_dir / HELPER_TEMP_NAME;
    const fs::path target = target_dir / HELPER_NAME;
    try {
        // Overwriting lets a temporary file left by an earlier attempt be replaced.
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
        fs::last_write_time(temp, fs::last_write_time(source));
        if (file_sha256(temp) != file_sha256(source)) {
            throw std::runtime_error("helper copy differs from its source");
        }
        // The rename comes after the digest comparison, so an incomplete copy never appears under
        // the helper's real name.
        fs::rename(temp, target);
    } catch (const std::exception& error) {
        // A separate error code keeps a failed clean-up from hiding the error that is being
        // reported.
        std::error_code ignored;
        fs::remove(temp, ignored);
        install_failed(error.what());
    }
    return target;
}

}  // namespace

long launch_updater_helper(const fs::path& installer, const UpdateManifest& manifest, long current_pid,
                           const fs::path& updates_dir, const fs::path& program_dir) {
    // Nothing is copied or started unless this returns.
    verify_installer(installer, manifest, updates_dir);
    // Verified, so this is the installer's one place inside the updates directory.
    const fs::path installer_path = fs::canonical(installer);

    std::error_code ec;
    const fs::path helper_source = program_dir / HELPER_NAME;
    // Made absolute so that the path does not depend on the helper's working directory.
    const fs::path app = fs::absolute(program_dir / APP_NAME, ec);
    // ec is tested first because the next call overwrites it. is_regular_file returns false on an
    // error, so an unreadable file counts as missing.
    if (ec || !fs::is_regular_file(helper_source, ec) || !fs::is_regular_file(app, ec)) {
        install_failed("helper or application missing");
    }

    // The copy is what gets started, so the file in program_dir is not the running one.
    const fs::path helper = copy_helper(helper_source, installer_path.parent_path());

    const std::vector<std::string> argv{
        platform::path_to_utf8(helper),
        "--pid",
        std::to_string(current_pid),
        "--installer",
        platform::path_to_utf8(installer_path),
        "--sha256",
        manifest.sha256,
        "--size",
        std::to_string(manifest.size),
        "--app",
        platform::path_to_utf8(app),
    };
    platform::ProcessOptions options;
    // Nothing of ours is handed to the helper: it outlives this process.
    options.std_in = platform::StdStream::Discard;
    options.std_out = platform::StdStream::Discard;
    options.std_err = platform::StdStream::Discard;
    options.new_process_group = true;
    options.no_window = true;
    try {
        return platform::Process::start(argv, options).pid();
    } catch (const platform::ProcessError& error) {
        install_failed(error.what());
    }
}

}  // namespace bexlor::updates

// The single-instance guard: a named mutex on Windows (the installer looks for the same name),
// an exclusive lock file elsewhere, so two instances never write the same data files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace bexlor::app {

inline constexpr const char* APPLICATION_MUTEX_NAME = "BexlorBrowser.Official";

class ApplicationMutex {
public:
    /// `fallback_dir` holds the lock file where no private runtime directory exists (see
    /// instance_lock_path); Windows has named mutexes and needs none.
    explicit ApplicationMutex(std::filesystem::path fallback_dir, std::string name = APPLICATION_MUTEX_NAME);
    ~ApplicationMutex();
    ApplicationMutex(const ApplicationMutex&) = delete;
    ApplicationMutex& operator=(const ApplicationMutex&) = delete;

    /// True when this process is the only instance; the guard is then held until close().
    /// Throws std::system_error when the guard cannot be created.
    bool acquire();
    /// Releases the guard; may be called more than once.
    void close();

    const std::string& name() const { return name_; }

private:
    struct Held;  // the system's guard, one kind per OS

    std::filesystem::path fallback_dir_;
    std::string name_;
    std::unique_ptr<Held> held_;
};

/// Where the lock file of a guard lives on systems without named mutexes: the user's runtime
/// directory when it is private to the user, else `fallback_dir` (created private if missing).
std::filesystem::path instance_lock_path(const std::string& name, const std::filesystem::path& fallback_dir);

}  // namespace bexlor::app

// The single-instance guard: a named mutex on Windows (the installer looks for the same name),
// an exclusive lock file elsewhere, so two instances never write the same data files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bexlor::app {

inline constexpr const char* APPLICATION_MUTEX_NAME = "BexlorBrowser.Official";

class ApplicationMutex {
public:
    explicit ApplicationMutex(std::string name = APPLICATION_MUTEX_NAME);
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
    std::string name_;
    std::optional<std::intptr_t> handle_;  // HANDLE on Windows, a descriptor elsewhere
};

/// Where the lock file of a guard lives on systems without named mutexes: the user's runtime
/// directory when it is private to the user, else the data root (created if missing).
std::filesystem::path instance_lock_path(const std::string& name);

}  // namespace bexlor::app

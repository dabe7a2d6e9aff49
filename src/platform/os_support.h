// The few facts about the operating system that the application paths need:
// one source per system, so the path rules themselves stay free of #ifdefs.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace bexlor::app::os {

enum class Family { Windows, MacOS, Other };

#if defined(_WIN32)
inline constexpr Family CURRENT = Family::Windows;
#elif defined(__APPLE__)
inline constexpr Family CURRENT = Family::MacOS;
#else
inline constexpr Family CURRENT = Family::Other;
#endif

/// The running executable as the system reports it (not yet resolved).
std::filesystem::path executable_path();

/// An environment variable as UTF-8, or nullopt when unset.
std::optional<std::string> environment(const std::string& name);

/// The user's home directory, or nullopt when the system does not know it.
std::optional<std::filesystem::path> home_directory();

/// Whether this process runs as the system's superuser (POSIX root); Chromium-family browsers
/// refuse to start so without giving up their sandbox. Always false on Windows.
bool running_as_superuser();

/// Broken-down local time, safe to call from any thread.
std::tm local_time(std::time_t when);

}  // namespace bexlor::app::os

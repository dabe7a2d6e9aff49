// What the process reads from its environment: variables and the user's known folders, as UTF-8
// text and paths. On Windows every read goes through the wide API, so names outside the ANSI
// code page (a Cyrillic user name in %LOCALAPPDATA%) survive; nothing else reads them.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bexlor::platform {

/// The variable as UTF-8, or nullopt when it is unset (set to the empty text gives "").
std::optional<std::string> environment_variable(std::string_view name);

/// The variable as a path, or nullopt when it is unset or empty.
std::optional<std::filesystem::path> environment_path(std::string_view name);

/// A known folder could not be found; `code` is the system's (an HRESULT on Windows).
class KnownFolderError : public std::runtime_error {
public:
    KnownFolderError(const std::string& what, long code) : std::runtime_error(what), code_(code) {}
    long code() const { return code_; }

private:
    long code_;
};

/// The user's desktop folder: the shell's known folder on Windows, ~/Desktop elsewhere.
/// Throws KnownFolderError when the system has none.
std::filesystem::path desktop_folder();

}  // namespace bexlor::platform

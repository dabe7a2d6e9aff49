// TovaneUpdater: waits for the program to exit, checks the installer once more, runs it
// silently and starts the program again. Everything it is told that it can check, it checks.
#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sha256.h"
#include "updater_helper/helper_rules.h"

namespace tovane_updater {
namespace {

constexpr int EXIT_REFUSED = 2;
constexpr DWORD HASH_CHUNK = 262144;

struct Refused {};  // ends the helper with EXIT_REFUSED, silently

// Owns one Windows handle and closes it on destruction. Null and INVALID_HANDLE_VALUE both count
// as empty, because OpenProcess reports failure with the first and CreateFileW with the second. A
// move empties the source, so no handle is closed twice.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (valid()) ::CloseHandle(handle_);
    }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

std::string narrow(const std::wstring& wide) {
    // The conversion call fails for a length of zero, so empty text returns early. Otherwise the
    // first call measures and the second writes; the explicit length leaves out a terminating
    // zero.
    if (wide.empty()) return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                       nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

Handle open_for_reading(const std::wstring& path) {
    // Sharing every kind of access lets the open succeed while others use the file.
    // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a folder, which validate
    // needs.
    return Handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The absolute path with every link resolved; the file or folder must exist.
std::wstring resolved(const std::wstring& path) {
    Handle file = open_for_reading(path);
    if (!file.valid()) throw Refused{};
    // Without a buffer the call returns the length with its terminating zero; the second call
    // returns it without, and the resize drops the extra character.
    DWORD length = ::GetFinalPathNameByHandleW(file.get(), nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) throw Refused{};
    std::wstring out(length, L'\0');
    length = ::GetFinalPathNameByHandleW(file.get(), out.data(), length, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    out.resize(length);
    if (out.starts_with(L"\\\\?\\UNC\\")) {
        // "\\?\UNC\server\share" keeps "\server\share" from position 7, and the added backslash
        // makes it "\\server\share". The other branch turns "\\?\C:\x" into "C:\x".
        out = L"\\" + out.substr(7);
    } else if (out.starts_with(L"\\\\?\\")) {
        out = out.substr(4);
    }
    while (out.size() > 3 && out.back() == L'\\') out.pop_back();
    return out;
}

bool same_ignoring_case(const std::wstring& a, const std::wstring& b) {
    // An ordinal comparison does not depend on the user's language settings.
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

// Inside at any depth, by Windows rules: no regard to letter case.
bool is_inside(const std::wstring& directory, const std::wstring& path) {
    std::wstring prefix = directory.ends_with(L'\\') ? directory : directory + L'\\';
    return path.size() > prefix.size() && same_ignoring_case(path.substr(0, prefix.size()), prefix);
}

std::wstring parent_of(const std::wstring& path) { return std::filesystem::path(path).parent_path().wstring(); }
std::wstring name_of(const std::wstring& path) { return std::filesystem::path(path).filename().wstring(); }

std::wstring environment(const wchar_t* name) {
    DWORD length = ::GetEnvironmentVariableW(name, nullptr, 0);
    // The length includes the terminating zero, so 1 means set but empty, which is treated like
    // unset.
    if (length <= 1) return {};
    std::wstring value(length, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), length));
    return value;
}

std::wstring own_executable() {
    std::wstring path(32768, L'\0');
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and reported with the full buffer size, so that length is
    // refused too.
    if (length == 0 || length >= path.size()) throw Refused{};
    path.resize(length);
    return path;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The resolved paths that passed the checks. Later steps use these and not the options, so the
// program started is the one that was judged.
struct Checked {
    std::wstring installer;
    std::wstring app;
};

// Throws Refused at the first rule that fails. Paths are resolved before they are compared, so a
// link placed in the updates folder is judged by its target. The installer and this helper must
// both lie under that folder, and since resolving opens the path, the program must already exist.
Checked validate(const HelperOptions& options) {
    Checked checked{resolved(widen(options.installer)), resolved(widen(options.app))};
    std::wstring local = environment(L"LOCALAPPDATA");
    if (local.empty()) throw Refused{};
    std::wstring updates = resolved(local + L"\\Bexlor\\updates");
    if (!is_inside(updates, checked.installer)) throw Refused{};
    if (!is_inside(updates, resolved(own_executable()))) throw Refused{};
    std::string installer_name = narrow(name_of(checked.installer));
    if (!is_installer_name(installer_name) || !lower_ascii(installer_name).ends_with(".exe")) throw Refused{};
    // Letter case counts here, unlike in the folder comparison below.
    if (name_of(checked.app) != L"Bexlor.exe") throw Refused{};
    // The parent must be the program folder itself; a copy in a subfolder is refused.
    if (!same_ignoring_case(parent_of(checked.app), resolved(local + L"\\Programs\\Bexlor"))) throw Refused{};
    if (options.size <= 0) throw Refused{};
    if (!is_sha256_digest(options.sha256)) throw Refused{};
    return checked;
}

void wait_for_program(long long pid) {
    // The range is checked before the cast to DWORD, which would turn 4294967297 into process 1.
    // Waiting for its own process would never end.
    if (pid <= 0 || pid == static_cast<long long>(::GetCurrentProcessId()) || pid > 0xffffffffLL) throw Refused{};
    Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    // No handle: the program has already ended, or may not be waited on; go on either way.
    if (process.valid()) ::WaitForSingleObject(process.get(), INFINITE);
}

std::string sha256_hex(HANDLE file) {
    try {
        bexlor::platform::Sha256 hash;
        std::vector<char> buffer(HASH_CHUNK);
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(file, buffer.data(), HASH_CHUNK, &got, nullptr)) throw Refused{};
            // A successful read of zero bytes is the end of the file.
            if (got == 0) break;
            hash.update(std::string_view(buffer.data(), got));
        }
        return hash.hex_digest();
    } catch (const std::runtime_error&) {
        // A runtime error while hashing becomes a refusal. Refused does not derive from
        // std::runtime_error, so the one thrown in the loop passes this handler unchanged.
        throw Refused{};
    }
}

void verify_installer(const std::wstring& installer, const HelperOptions& options) {
    // Sharing only reads makes the open fail while someone has the file open for writing, and
    // keeps new writers out until this handle closes.
    Handle file(::CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) throw Refused{};
    LARGE_INTEGER size{};
    // The size is compared first because it is cheap; a mismatch spares reading the whole file.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart != options.size) throw Refused{};
    if (sha256_hex(file.get()) != options.sha256) throw Refused{};
}

// Quotes an argument so that the usual Windows parsing gives it back unchanged. Backslashes are
// special only before a quote, so they are counted and written once the next character is known.
// An empty argument becomes a pair of quotes, or it would vanish.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more escapes the quote: a"b becomes "a\"b".
        // Before other characters it stays as it was.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Starts a program directly, inheriting no handle. Returns its process handle.
Handle start(const std::wstring& program, const std::vector<std::wstring>& arguments, const wchar_t* directory) {
    // The command line repeats the program because the new process expects its own name as the
    // first argument. It must be a writable string, since CreateProcessW may change it in place.
    std::wstring command_line = quoted(program);
    for (const auto& argument : arguments) command_line += L" " + quoted(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, directory,
                          &startup, &info)) {
        throw Refused{};
    }
    // The thread handle is not needed and closes on return; the caller owns the process handle.
    const Handle thread(info.hThread);
    return Handle(info.hProcess);
}

// Runs the update in a fixed order. Arguments and paths are checked before the wait, so a bad call
// ends at once. The file is verified after it, because the wait can be long and the file may
// change meanwhile.
int run(const std::vector<std::string>& arguments) {
    auto options = parse_helper_arguments(arguments);
    if (!options) return EXIT_REFUSED;
    Checked checked = validate(*options);
    wait_for_program(options->pid);
    verify_installer(checked.installer, *options);

    std::vector<std::wstring> switches;
    for (const auto& item : silent_installer_switches()) switches.push_back(widen(item));
    const Handle installer = start(checked.installer, switches, nullptr);
    ::WaitForSingleObject(installer.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(installer.get(), &code)) return EXIT_REFUSED;

    // On failure the person may open the installer without the silent switches. The helper does
    // not wait for it, and it returns the first run's code without starting the program again.
    if (code != 0) {
        int answer = ::MessageBoxW(nullptr,
                                   L"Не удалось установить обновление Tovane автоматически.\n\n"
                                   L"Открыть обычный установщик?",
                                   L"Tovane Browser", MB_YESNO | MB_ICONERROR);
        if (answer == IDYES) {
            start(checked.installer, {}, nullptr);
        }
        return static_cast<int>(code);
    }
    std::wstring app_directory = parent_of(checked.app);
    // The returned handle closes at once, which does not end the started program.
    start(checked.app, {}, app_directory.c_str());
    return 0;
}

}  // namespace
}  // namespace tovane_updater

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    // Starts at 1 to skip the helper's own name.
    for (int i = 1; i < argc; ++i) arguments.push_back(tovane_updater::narrow(argv[i]));
    try {
        return tovane_updater::run(arguments);
    } catch (...) {
        // Refused and any other exception end in the same status, so none leaves wmain.
        return tovane_updater::EXIT_REFUSED;
    }
}

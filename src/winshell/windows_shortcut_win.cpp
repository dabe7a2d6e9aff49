/*
 * Writes, reads, rewrites and starts Windows shortcuts through the shell's COM objects. Each COM
 * function joins an apartment for its own duration and declares it before the pointers that depend
 * on it. Starting a shortcut yields a ShellLaunchedProcess that owns the process handle; poll()
 * and wait() cache the exit code, so it remains readable after the handle is closed. Failed shell
 * calls mostly surface as ShortcutError, while the content check answers false instead.
 */
#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cwchar>
#include <memory>

#include "platform/process.h"
#include "platform/win_text.h"
#include "winshell/appusermodel.h"
#include "winshell/com_ptr.h"
#include "winshell/hresult_text.h"
#include "winshell/shortcut_file.h"
#include "winshell/windows_shortcut.h"

namespace bexlor::winshell {

namespace {

// Throws only on failure codes; successes other than S_OK, such as S_FALSE, pass.
void check(HRESULT hr, const char* operation) {
    if (FAILED(hr)) throw ShortcutError(hresult_text(operation, hr));
}

}  // namespace


std::filesystem::path create_windows_shortcut(const std::filesystem::path& shortcut_path,
                                              const ShortcutContent& content) {
    // Declared in this order so they are released as persist file, property store, shell link,
    // and the apartment is left last.
    ComApartment apartment;
    ComPtr<IShellLinkW> link;
    ComPtr<IPropertyStore> store;
    ComPtr<IPersistFile> persist;

    check(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()),
          "CoCreateInstance(IShellLinkW)");
    check(link->SetPath(content.target_path.c_str()), "IShellLinkW.SetPath");
    std::wstring arguments = platform::win::to_wide(shortcut_argument_string(content.arguments));
    check(link->SetArguments(arguments.c_str()), "IShellLinkW.SetArguments");
    check(link->SetWorkingDirectory(content.working_directory.c_str()), "IShellLinkW.SetWorkingDirectory");
    std::wstring description = platform::win::to_wide(content.description);
    check(link->SetDescription(description.c_str()), "IShellLinkW.SetDescription");
    check(link->SetIconLocation(content.icon_path.c_str(), 0), "IShellLinkW.SetIconLocation");
    check(link->SetShowCmd(SW_SHOWNORMAL), "IShellLinkW.SetShowCmd");

    check(link->QueryInterface(IID_IPropertyStore, store.put_void()), "QueryInterface(IPropertyStore)");
    std::wstring app_id = platform::win::to_wide(content.app_id);
    PROPVARIANT value = borrowed_text(app_id.c_str());
    // The taskbar matches windows to shortcuts by this id, so it has to equal the one set on the
    // profile's window for the two to share a button.
    check(store->SetValue(app_user_model_key(APP_USER_MODEL_ID), value), "IPropertyStore.SetValue(AppUserModelID)");
    // Commit puts the property into the link object, and Save below writes that object to disk, so
    // this order is needed for the id to reach the file.
    check(store->Commit(), "IPropertyStore.Commit");

    check(link->QueryInterface(IID_IPersistFile, persist.put_void()), "QueryInterface(IPersistFile)");
    // Save does not create missing folders. A failure here throws filesystem_error, not
    // ShortcutError.
    std::filesystem::create_directories(shortcut_path.parent_path());
    check(persist->Save(shortcut_path.c_str(), TRUE), "IPersistFile.Save");
    std::error_code ec;
    // A successful Save is not taken as proof; the file must be there before the shell is told
    // about it.
    if (!std::filesystem::exists(shortcut_path, ec)) throw ShortcutError("Ярлык профиля не был создан.");
    ::SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSH, shortcut_path.c_str(), nullptr);
    return shortcut_path;
}

bool shortcut_names_profile(const std::filesystem::path& shortcut, const std::string& profile_id) {
    // Searching for an empty string succeeds at position 0, so without this check an empty id
    // would match every shortcut.
    if (profile_id.empty()) return false;
    ComApartment apartment;
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> persist;
    // The calls run left to right and stop at the first failure, so link and persist are used only
    // once they are set. An unreadable shortcut counts as not belonging to the profile.
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void())) ||
        FAILED(link->QueryInterface(IID_IPersistFile, persist.put_void())) ||
        FAILED(persist->Load(shortcut.c_str(), STGM_READ))) {
        return false;
    }
    // INFOTIPSIZE is the longest argument string the shell keeps.
    std::wstring arguments(INFOTIPSIZE, L'\0');
    if (FAILED(link->GetArguments(arguments.data(), static_cast<int>(arguments.size())))) return false;
    // The buffer is full of zeros past the text, so it is cut at the first one before searching.
    arguments.resize(std::wcslen(arguments.c_str()));
    return arguments.find(platform::win::to_wide(profile_id)) != std::wstring::npos;
}

// Loads the whole link, changes only its description and saves it under the new path, which keeps
// the target, arguments, icon and app id. The old file is removed only after the save has
// succeeded, so a failure leaves it in place.
void rewrite_shortcut(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::string& description) {
    {
        // The inner block releases the COM objects before the old file is removed below.
        ComApartment apartment;
        ComPtr<IShellLinkW> link;
        ComPtr<IPersistFile> persist;
        check(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()),
              "CoCreateInstance(IShellLinkW)");
        check(link->QueryInterface(IID_IPersistFile, persist.put_void()), "QueryInterface(IPersistFile)");
        check(persist->Load(from.c_str(), STGM_READ), "IPersistFile.Load");
        const std::wstring wide_description = platform::win::to_wide(description);
        check(link->SetDescription(wide_description.c_str()), "IShellLinkW.SetDescription");
        std::filesystem::create_directories(to.parent_path());
        check(persist->Save(to.c_str(), TRUE), "IPersistFile.Save");
    }
    std::error_code ec;
    // When both paths lead to one file, as with a change of letter case only, removing the old
    // path would delete the shortcut just saved.
    if (!std::filesystem::equivalent(from, to, ec)) {
        std::filesystem::remove(from, ec);
        ::SHChangeNotify(SHCNE_DELETE, SHCNF_PATHW | SHCNF_FLUSH, from.c_str(), nullptr);
    }
    ::SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSH, to.c_str(), nullptr);
}

std::unique_ptr<ShellLaunchedProcess> launch_windows_shortcut(const std::filesystem::path& shortcut_path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(shortcut_path), ec);
    // When the path cannot be resolved, the plain absolute form is used instead.
    if (ec) absolute = std::filesystem::absolute(shortcut_path);
    if (!std::filesystem::exists(absolute, ec)) {
        throw ShortcutError("Ярлык профиля не найден: " + platform::win::to_utf8(absolute.wstring()));
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS makes the shell return the process handle, NOASYNC completes the launch
    // before the call returns, and FLAG_NO_UI keeps error boxes away so that failures reach the
    // caller as exceptions.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = absolute.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        throw ShortcutError("Windows не смогла запустить профильный ярлык (код " + std::to_string(::GetLastError()) +
                            ").");
    }
    // The guard closes the handle if a check below throws; release() then passes ownership to the
    // returned object.
    platform::win::UniqueHandle process(info.hProcess);
    // The call can succeed without a new process, for instance when a running program takes over
    // the request.
    if (!process.valid()) throw ShortcutError("Windows запустила ярлык, но не вернула процесс Chrome.");
    DWORD pid = ::GetProcessId(process.get());
    if (pid == 0) throw ShortcutError("Windows не смогла определить PID запущенного Chrome.");
    return std::make_unique<ShellLaunchedProcess>(process.release(), pid, absolute);
}

ShellLaunchedProcess::ShellLaunchedProcess(void* process_handle, std::uint32_t pid, std::filesystem::path source)
    : handle_(process_handle), pid_(pid), source_(std::move(source)) {}

ShellLaunchedProcess::~ShellLaunchedProcess() {
    try {
        close_handle();
    } catch (...) {
    }
}

// A known exit code is returned without asking Windows again. Nullopt means still running, or that
// the handle was closed before a code was read.
std::optional<int> ShellLaunchedProcess::poll() {
    if (returncode_ || !handle_) return returncode_;
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle_, &code)) throw ShortcutError("Windows не смогла получить состояние процесса Chrome.");
    if (code == STILL_ACTIVE) return std::nullopt;
    returncode_ = static_cast<int>(code);
    return returncode_;
}

int ShellLaunchedProcess::wait(std::optional<std::chrono::duration<double>> timeout) {
    if (returncode_) return *returncode_;
    // After close_handle() with no known exit code there is nothing to wait for, and 0 is
    // returned.
    if (!handle_) return 0;
    DWORD wait_ms = INFINITE;
    if (timeout) {
        double ms = std::chrono::duration<double, std::milli>(*timeout).count();
        // The upper bound is one below INFINITE (4294967295), so a huge time-out stays finite. 1.5
        // s gives 1500, and a negative value gives 0, a check without waiting.
        wait_ms = static_cast<DWORD>(std::clamp(ms, 0.0, 4294967294.0));
    }
    DWORD rc = ::WaitForSingleObject(handle_, wait_ms);
    if (rc == WAIT_TIMEOUT) {
        // A wait with INFINITE cannot time out, so timeout holds a value here.
        throw platform::ProcessTimeout("Process started from " + platform::win::to_utf8(source_.wstring()) +
                                       " did not end within " + std::to_string(timeout->count()) + " s.");
    }
    if (rc != WAIT_OBJECT_0) throw ShortcutError("Windows не смогла дождаться завершения Chrome.");
    // poll() reads the exit code and stores it for later calls.
    return poll().value_or(0);
}

void ShellLaunchedProcess::terminate() {
    // Tests whether a code exists, not its value, so a process that ended with 0 also counts as
    // finished.
    if (!handle_ || poll()) return;
    // The call returns before the process has ended and leaves returncode_ unset; a later wait()
    // or poll() picks up the code, 1.
    if (!::TerminateProcess(handle_, 1)) throw ShortcutError("Windows не смогла остановить Chrome.");
}

// May be repeated, since the handle is cleared. The process itself keeps running.
void ShellLaunchedProcess::close_handle() {
    if (handle_) ::CloseHandle(handle_);
    handle_ = nullptr;
}

}  // namespace bexlor::winshell

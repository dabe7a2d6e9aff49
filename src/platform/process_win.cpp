/*
 * Starts children with CreateProcessW and follows them through their process handle.
 * Process::start resolves the program, builds one quoted command line, prepares inheritable
 * standard handles and an attribute list that limits inheritance to them, and then creates the
 * process. A child that must end with us is created suspended, put in a shared job and only then
 * resumed. State owns the handle, on which poll and wait test for the end; the exit code is kept
 * once read.
 */
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <memory>

#include "platform/process.h"
#include "platform/win_text.h"

namespace bexlor::platform {

using win::UniqueHandle;

struct Process::State {
    // While this handle is open the system does not reuse the process ID, so the pid below stays
    // the child's even after it has ended.
    UniqueHandle process;
    DWORD pid = 0;
    std::optional<int> status;
};

namespace {

std::wstring upper(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

std::wstring environment_value(const wchar_t* name) {
    // Without a buffer the call returns the length with the terminating null, and with one the
    // length without it. For the value "C:\a" that is 5 and then 4, so the resize below drops the
    // null. A missing variable gives 0.
    DWORD length = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (length == 0) return {};
    std::wstring value(length, L'\0');
    length = ::GetEnvironmentVariableW(name, value.data(), length);
    value.resize(length);
    return value;
}

// Empty parts are dropped: "a;;b" gives "a" and "b", and an empty text gives no parts.
std::vector<std::wstring> split(const std::wstring& text, wchar_t separator) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::wstring::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A name with an extension is tried as given; without one, with each PATHEXT extension.
std::optional<std::filesystem::path> with_extensions(const std::filesystem::path& base) {
    // A name whose extension leads to no file goes on to the loop, so "tool.v2" can still be found
    // as "tool.v2.EXE".
    if (base.has_extension() && is_file(base)) return base;
    std::wstring pathext = environment_value(L"PATHEXT");
    if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
    for (const auto& ext : split(pathext, L';')) {
        std::filesystem::path candidate = base;
        // Appends to the name as it stands; replace_extension would cut off the ".v2" of
        // "tool.v2".
        candidate += ext;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// Environment block: ours with the extra variables added or replaced (names ignore case).
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
    std::map<std::wstring, std::wstring> replaced;
    // The key is the upper-case name and the value the whole "name=value" text. When two names
    // differ only in case, the later one in the map's order wins.
    for (const auto& [name, value] : extra) replaced[upper(win::to_wide(name))] = win::to_wide(name + "=" + value);
    std::vector<std::wstring> entries;
    std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> strings(::GetEnvironmentStringsW(),
                                                                           &::FreeEnvironmentStringsW);
    // The strings follow one another, each ended by a null, and an empty string ends the list;
    // hence the step of length plus 1.
    for (const wchar_t* entry = strings.get(); entry && *entry; entry += std::wcslen(entry) + 1) {
        std::wstring item(entry);
        // Entries such as "=C:=C:\dir" start with '='; their name runs to the second '='.
        std::size_t equals = item.find(L'=', 1);
        // For "=C:=C:\dir" the '=' found is at index 3 and the name is "=C:". For "Path=C:\bin"
        // the name becomes "PATH".
        std::wstring name = upper(item.substr(0, equals));
        if (!replaced.contains(name)) entries.push_back(item);
    }
    for (const auto& [name, item] : replaced) entries.push_back(item);
    // Windows expects the block sorted without regard to case or locale, which this ordinal
    // comparison gives.
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& item : entries) {
        block += item;
        block += L'\0';
    }
    // The second null in a row ends the block, as in "A=1", null, "B=2", null, null.
    block += L'\0';
    return block;
}

// An inheritable copy of a standard handle, or of the null device for a discarded stream.
UniqueHandle child_std_handle(DWORD which, StdStream how, bool input) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (how == StdStream::Discard) {
        return UniqueHandle(::CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    }
    HANDLE ours = ::GetStdHandle(which);
    // A process without a console may have no standard handles. The empty result makes start leave
    // the stream out of the inherited list.
    if (ours == nullptr || ours == INVALID_HANDLE_VALUE) return {};
    HANDLE copy = nullptr;
    // The copy is inheritable while our own handle keeps its setting, so other children do not
    // receive it by accident.
    if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return {};
    }
    return UniqueHandle(copy);
}

// Standard output into a file of its own, created or truncated.
UniqueHandle child_output_file(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Sharing for reading lets others follow the output while the child writes it.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    // Unlike child_std_handle this throws: the caller asked for the file, and a child without it
    // would lose its output.
    if (!file.valid()) {
        throw ProcessError("Cannot open " + win::to_utf8(path.wstring()) + ": " + win::error_text(::GetLastError()));
    }
    return file;
}

class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        // The size comes from the call above, which has no list to fill and only reports the bytes
        // needed for `count` attributes.
        storage_ = std::make_unique<char[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list_, count, 0, &size)) {
            throw ProcessError("InitializeProcThreadAttributeList: " + win::error_text(::GetLastError()));
        }
    }
    // Runs before the members are destroyed, so the storage still exists while the list is taken
    // down.
    ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::unique_ptr<char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

/// One job for all children that must end with this process. Its handle is never closed: the
/// system closes it when this process ends, however it ends, and that ends the children.
HANDLE end_with_us_job() {
    // Created on the first call, by one thread even when several arrive together. When the lambda
    // throws, nothing is stored and the next call tries again.
    static HANDLE job = [] {
        UniqueHandle created(::CreateJobObjectW(nullptr, nullptr));
        if (!created.valid()) throw ProcessError("CreateJobObject: " + win::error_text(::GetLastError()));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // This limit makes the system end every process in the job when the last handle to the job
        // closes.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(created.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            throw ProcessError("SetInformationJobObject: " + win::error_text(::GetLastError()));
        }
        // Gives up ownership, or the handle would close here; on the throwing paths above it does
        // close.
        return created.release();
    }();
    return job;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::filesystem::path given(win::to_wide(name));
    // A name with a separator or a drive letter is a path and is not looked up in PATH.
    if (name.find_first_of("/\\:") != std::string::npos) return with_extensions(given);
    for (const auto& dir : split(environment_value(L"PATH"), L';')) {
        if (auto found = with_extensions(std::filesystem::path(dir) / given)) return found;
    }
    return std::nullopt;
}

Process Process::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv.front().empty()) throw ProcessError("No program to start.");
    if (options.control_channel != nullptr) throw ProcessError("No control channel on this system.");
    auto program = find_executable(argv.front());
    // Resolved here because CreateProcessW gets the program's path as its own argument and then
    // neither searches PATH nor adds an extension.
    if (!program) throw ProcessError("Cannot start " + argv.front() + ": program not found");

    std::vector<std::wstring> wide_args;
    for (const auto& arg : argv) wide_args.push_back(win::to_wide(arg));
    // Windows passes a child one string, so the arguments are quoted for the child to split them
    // again. argv[0] stays as the caller wrote it.
    std::wstring command_line = win::quote_command_line(wide_args);

    UniqueHandle std_in = child_std_handle(STD_INPUT_HANDLE, options.std_in, true);
    UniqueHandle std_out = options.std_out_file.empty() ? child_std_handle(STD_OUTPUT_HANDLE, options.std_out, false)
                                                        : child_output_file(options.std_out_file);
    UniqueHandle std_err = child_std_handle(STD_ERROR_HANDLE, options.std_err, false);

    STARTUPINFOEXW startup{};
    // The size of the extended structure; it goes with EXTENDED_STARTUPINFO_PRESENT below, without
    // which the attribute list would be ignored.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = std_in.get();
    startup.StartupInfo.hStdOutput = std_out.get();
    startup.StartupInfo.hStdError = std_err.get();

    // Only the three standard handles reach the child, whatever else this process holds.
    std::vector<HANDLE> inherited;
    for (const auto* handle : {&std_in, &std_out, &std_err}) {
        // Streams without a handle are skipped, as an invalid handle in the list would make the
        // start fail.
        if (handle->valid()) inherited.push_back(handle->get());
    }
    // The list keeps a pointer to the array in `inherited` and no copy, so that vector must not
    // change before CreateProcessW. Being declared earlier, it also outlives the list.
    AttributeList attributes(1);
    if (!inherited.empty() &&
        !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        throw ProcessError("UpdateProcThreadAttribute: " + win::error_text(::GetLastError()));
    }
    startup.lpAttributeList = attributes.get();

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (options.no_window) flags |= CREATE_NO_WINDOW;
    if (options.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
    // Suspended until it is in the job, so it cannot outlive us before it is.
    HANDLE job = options.end_with_parent ? end_with_us_job() : nullptr;
    if (job != nullptr) flags |= CREATE_SUSPENDED;
    std::wstring environment;
    // Stays empty without extra variables; the call then gets null and the child takes over our
    // environment unchanged.
    if (!options.extra_environment.empty()) environment = environment_block(options.extra_environment);
    std::wstring directory = options.working_directory.wstring();

    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a mutable buffer. Inheritance
    // must be on for the handle list to work, and is off when there is nothing to inherit.
    if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                          flags, environment.empty() ? nullptr : environment.data(),
                          directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info)) {
        throw ProcessError("Cannot start " + argv.front() + ": " + win::error_text(::GetLastError()));
    }
    // Both handles get an owner at once, so they are closed even when the job step below throws.
    UniqueHandle thread(info.hThread);
    UniqueHandle process(info.hProcess);
    if (job != nullptr) {
        if (!::AssignProcessToJobObject(job, process.get())) {
            // Saved first, because TerminateProcess may overwrite the last error. The child is
            // still suspended here and has run none of its code.
            const DWORD error = ::GetLastError();
            ::TerminateProcess(process.get(), 1);
            throw ProcessError("Cannot start " + argv.front() + ": AssignProcessToJobObject: " + win::error_text(error));
        }
        ::ResumeThread(thread.get());
    }
    auto state = std::make_unique<State>();
    state->process = std::move(process);
    state->pid = info.dwProcessId;
    return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

long Process::pid() const { return static_cast<long>(state_->pid); }

std::optional<int> Process::poll() {
    if (state_->status) return state_->status;
    // A timeout of 0 only tests the handle. The exit code is read after that, because for a
    // running process the system reports 259, which a child can also return itself.
    if (::WaitForSingleObject(state_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(state_->process.get(), &code)) code = static_cast<DWORD>(-1);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    state_->status = static_cast<int>(code);
    return state_->status;
}

int Process::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (state_->status) return *state_->status;
    DWORD wait_ms = INFINITE;
    // INFINITE is the largest DWORD, so the cap of INFINITE - 1 keeps a very long timeout from
    // turning into an endless wait. A negative timeout becomes 0.
    if (timeout) wait_ms = static_cast<DWORD>(std::clamp<long long>(timeout->count(), 0, INFINITE - 1));
    DWORD rc = ::WaitForSingleObject(state_->process.get(), wait_ms);
    if (rc == WAIT_TIMEOUT) {
        throw ProcessTimeout("Process " + std::to_string(state_->pid) + " did not end in time.");
    }
    if (rc != WAIT_OBJECT_0) throw ProcessError("WaitForSingleObject: " + win::error_text(::GetLastError()));
    // The handle is signalled by now, so poll has a status to return, and it stores it for later
    // calls.
    return *poll();
}

// Windows has no polite stop for a console-less child; both end it with exit code 1.
void Process::terminate() {
    if (poll()) return;
    ::TerminateProcess(state_->process.get(), 1);
}

void Process::kill() { terminate(); }

}  // namespace bexlor::platform

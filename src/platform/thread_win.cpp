/*
 * Starts background threads through the C runtime and names them where the system can. A heap
 * object carries the name and body into thread_entry, which takes ownership, names its thread and
 * runs the body.
 */
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/thread.h"
#include "platform/win_text.h"

namespace bexlor::platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

// Thread names exist from Windows 10 1607 on; looked up at run time so older loaders still start.
void name_current_thread(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Resolved once, on the first call; when it is null, threads simply stay unnamed.
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description) set_description(::GetCurrentThread(), win::to_wide(name).c_str());
}

unsigned __stdcall thread_entry(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    name_current_thread(start->name);
    start->body();
    return 0;
}

}  // namespace

void start_detached_thread(const std::string& name, std::size_t stack_size, std::function<void()> body) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
    // With this flag the size is the address space reserved for the stack; without it, it would be
    // the memory committed at the start.
    uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry, start.get(),
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // On failure `start` still owns the object and frees it as the exception leaves.
    if (handle == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
    // The running thread frees the object now; keeping it here as well would delete it twice.
    start.release();
    win::UniqueHandle detached(reinterpret_cast<HANDLE>(handle));  // the thread runs on without it
}

std::string current_thread_name() { return "unknown"; }

}  // namespace bexlor::platform

/*
 * Uses a named Windows mutex to tell whether another instance already runs. acquire() keeps the
 * handle in held_ only when it created the name itself, and close() or the destructor gives it up.
 */
#include "platform/windows_instance.h"

#include <system_error>

#include <windows.h>

#include "platform/win_text.h"

namespace bexlor::app {

struct ApplicationMutex::Held {
    platform::win::UniqueHandle mutex;
};

ApplicationMutex::ApplicationMutex(std::filesystem::path fallback_dir, std::string name)
    : fallback_dir_(std::move(fallback_dir)), name_(std::move(name)) {}

ApplicationMutex::~ApplicationMutex() { close(); }

bool ApplicationMutex::acquire() {
    if (held_) {
        return true;
    }
    platform::win::UniqueHandle mutex(CreateMutexW(nullptr, FALSE, platform::win::to_wide(name_).c_str()));
    if (!mutex.valid()) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Windows could not create the Bexlor application mutex.");
    }
    // Opening an existing mutex also yields a valid handle, so only the last error tells the cases
    // apart; it must be read before another Windows call changes it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        return false;
    }
    held_ = std::make_unique<Held>(Held{std::move(mutex)});
    return true;
}

void ApplicationMutex::close() { held_.reset(); }

}  // namespace bexlor::app

/*
 * Runs openbox for tests and judges its readiness by what the X server shows, not by the process
 * being alive. The constructor starts the program, waits for the check-window property on the root
 * and then maps small probe windows until one appears in the client list; running_ needs both
 * signs. Each outside query and each probing round opens its own display connection and closes it
 * again. A failed start is ended before the next one begins.
 */
#include "window_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "test_support.h"
#include "wait_until.h"

namespace bexlor::test {
namespace {

// XCB allocates replies with malloc, hence the free deleter. The 0 creates the atom if it does not
// exist yet, so asking before the manager has started still gives a valid atom.
xcb_atom_t atom_of(xcb_connection_t* connection, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr),
        &std::free);
    return atom ? atom->atom : XCB_NONE;
}

// Up to `count` 32-bit values of a property of `window`.
std::vector<std::uint32_t> property_values(xcb_connection_t* connection, xcb_window_t window, const char* name,
                                           xcb_atom_t type, std::uint32_t count) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, atom_of(connection, name), type, 0, count),
                               nullptr),
        &std::free);
    if (!reply) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, so 8 bytes give two values. A property that is absent or of another
    // type has length 0 and gives an empty vector.
    return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

// A manager that follows the window-manager conventions names its check window on the root.
bool manager_answers() { return window_property(XCB_NONE, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW) != 0; }

// Openbox names itself before it takes on new windows, and a window mapped in between is never
// managed (its map request is lost). A window of our own that it lists shows it is ready; each try
// maps a fresh one.
bool manages_new_windows() {
    // xcb_connect returns an object even when it fails, so the error is checked separately and the
    // disconnect below runs either way.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    bool listed = false;
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        const auto lists = [&](xcb_window_t window) {
            const auto windows = property_values(connection, screen->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, 4096);
            return std::find(windows.begin(), windows.end(), window) != windows.end();
        };
        for (int attempt = 0; attempt < 20 && !listed; ++attempt) {
            const xcb_window_t probe = xcb_generate_id(connection);
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 16, 16, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(connection, probe);
            xcb_flush(connection);
            // Twenty tries of half a second bound the probing to roughly ten seconds.
            listed = wait_until([&] { return lists(probe); }, std::chrono::milliseconds(500));
            xcb_destroy_window(connection, probe);
            xcb_flush(connection);
        }
    }
    xcb_disconnect(connection);
    return listed;
}

}  // namespace

std::uint32_t window_property(xcb_window_t window, const char* name, xcb_atom_t type) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // A stored value of 0 looks the same to callers as no property or no display.
    std::uint32_t value = 0;
    if (xcb_connection_has_error(connection) == 0) {
        if (window == XCB_NONE) window = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const auto values = property_values(connection, window, name, type, 1);
        if (!values.empty()) value = values.front();
    }
    xcb_disconnect(connection);
    return value;
}

WindowManager::WindowManager() {
    const auto openbox = find_program("openbox");
    if (openbox.empty()) return;
    platform::ProcessOptions quiet;
    quiet.std_out = platform::StdStream::Discard;
    quiet.std_err = platform::StdStream::Discard;
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
        if (process_) end_process(*process_);
        process_.emplace(platform::Process::start({openbox.string(), "--sm-disable"}, quiet));
        // Also ends when openbox has exited, so a failed start does not cost the full 20 seconds.
        // The result is ignored because the next line asks again.
        wait_until([&] { return manager_answers() || process_->poll().has_value(); }, std::chrono::seconds(20));
        running_ = manager_answers() && manages_new_windows();
    }
}

WindowManager::~WindowManager() {
    // process_ can be set while running_ is false, so a last attempt that never got ready is ended
    // too.
    if (process_) end_process(*process_);
}

}  // namespace bexlor::test

/*
 * Finds a window of a process family through the properties an X11 window manager publishes, and
 * asks that manager to activate it. Both public calls open their own connection, look up the
 * atoms, check that a manager answers and then compare window owners with process_family().
 * Nothing is kept between calls, so each one sees the desktop as it is at that moment. Connections
 * and replies sit in owning pointers, which release them on early returns too.
 */
#include "platform/window_focus.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/process_family.h"

namespace bexlor::platform {

namespace {

constexpr const char* NO_WINDOW_MANAGER =
    "Оконный менеджер не отвечает, поэтому переключиться на окно браузера нельзя. Откройте его вручную.";

// Sent as a pager would: window managers honour it rather than treating it as an application
// stealing the focus.
constexpr std::uint32_t SOURCE_PAGER = 2;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// xcb hands out replies and errors as malloc'ed blocks that the caller must free().
struct ReplyDeleter {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, ReplyDeleter>;

struct Desktop {
    Connection connection;
    xcb_window_t root = XCB_NONE;
    xcb_atom_t supporting_wm_check = XCB_NONE;
    xcb_atom_t client_list = XCB_NONE;
    xcb_atom_t wm_pid = XCB_NONE;
    xcb_atom_t active_window = XCB_NONE;
};

// nullopt when there is no X display to talk to.
std::optional<Desktop> open_desktop() {
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number));
    // xcb_connect() returns an object even when it could not connect, so failure has to be asked
    // for, and the object is still disconnected by its owner.
    if (!connection || xcb_connection_has_error(connection.get()) != 0) return std::nullopt;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // The default screen comes as an index, but screens can only be walked: index 1 takes one
    // step. An index past the last screen leaves rem at 0.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return std::nullopt;

    Desktop desktop;
    desktop.root = screens.data->root;
    const char* names[] = {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_ACTIVE_WINDOW"};
    xcb_atom_t* atoms[] = {&desktop.supporting_wm_check, &desktop.client_list, &desktop.wm_pid,
                           &desktop.active_window};
    xcb_intern_atom_cookie_t cookies[4];
    // All four requests go out before the first reply is awaited, so they share one round trip.
    // The 0 argument lets the server create an atom that does not exist yet.
    for (int i = 0; i < 4; ++i) {
        cookies[i] = xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    for (int i = 0; i < 4; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection.get(), cookies[i], nullptr));
        if (!reply) return std::nullopt;
        *atoms[i] = reply->atom;
    }
    desktop.connection = std::move(connection);
    return desktop;
}

// Reads a property as 32-bit values; an unset property, another type or a failed request gives an
// empty list. The limit counts 32-bit units, so at most 65536 values come back, while the reply's
// length is in bytes: 12 bytes make 3 values.
std::vector<std::uint32_t> property_values(const Desktop& desktop, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type) {
    const auto cookie = xcb_get_property(desktop.connection.get(), 0, window, property, type, 0, 1u << 16);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(desktop.connection.get(), cookie, nullptr));
    if (!reply || reply->format != 32 || reply->type != type) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

// A manager that follows the convention names a child window that names itself; a name left
// behind by a manager that has gone points nowhere.
bool window_manager_answers(const Desktop& desktop) {
    const auto check = property_values(desktop, desktop.root, desktop.supporting_wm_check, XCB_ATOM_WINDOW);
    if (check.empty()) return false;
    // If the root names window 77, window 77 must carry the same property with the value 77.
    const auto self = property_values(desktop, check[0], desktop.supporting_wm_check, XCB_ATOM_WINDOW);
    return !self.empty() && self[0] == check[0];
}

// The first managed window of the family, asking every window's owner in one round trip.
std::optional<xcb_window_t> family_window(const Desktop& desktop, long pid) {
    const std::vector<std::uint32_t> clients =
        property_values(desktop, desktop.root, desktop.client_list, XCB_ATOM_WINDOW);
    if (clients.empty()) return std::nullopt;
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(clients.size());
    for (const std::uint32_t window : clients) {
        cookies.push_back(xcb_get_property(desktop.connection.get(), 0, window, desktop.wm_pid, XCB_ATOM_CARDINAL, 0, 1));
    }
    const std::set<long> family = process_family(pid);
    std::optional<xcb_window_t> found;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(desktop.connection.get(), cookies[i], nullptr));
        // Windows that give no pid are passed over. After a match the loop still collects the
        // remaining replies, so none stays queued in the connection, and the first match in list
        // order is kept.
        if (found || !reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) continue;
        const auto owner = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        if (family.contains(static_cast<long>(owner))) found = clients[i];
    }
    return found;
}

}  // namespace

std::optional<bool> process_has_window(long pid) {
    const std::optional<Desktop> desktop = open_desktop();
    // Without a display or a manager the answer is false, not nullopt.
    return desktop && window_manager_answers(*desktop) && family_window(*desktop, pid).has_value();
}

std::optional<bool> activate_process_window(long pid) {
    const std::optional<Desktop> desktop = open_desktop();
    if (!desktop) return std::nullopt;  // no X display: nothing here can tell
    if (!window_manager_answers(*desktop)) throw NoWindowManager(NO_WINDOW_MANAGER);
    const std::optional<xcb_window_t> window = family_window(*desktop, pid);
    if (!window) return false;

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = *window;
    message.type = desktop->active_window;
    message.data.data32[0] = SOURCE_PAGER;
    message.data.data32[1] = XCB_CURRENT_TIME;
    // The event goes to the root window with the substructure masks, because that is where a
    // window manager listens for such requests; the target is named only inside the message.
    const auto cookie = xcb_send_event_checked(
        desktop->connection.get(), 0, desktop->root,
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&message));
    // Waiting for the check also gets the request to the server before the connection closes. No
    // error means the server accepted the event, not that the manager raised the window.
    Reply<xcb_generic_error_t> error(xcb_request_check(desktop->connection.get(), cookie));
    return error == nullptr;
}

}  // namespace bexlor::platform

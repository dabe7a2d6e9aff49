// The profile actions of the main window: creating, editing and deleting profiles, starting and
// stopping their browsers, the bulk actions, the run-state poll and closing the window.
#include "app/main_window.h"

#include "profiles/json_text.h"

namespace bexlor::app {

void MainWindow::close_profile(const std::string& id) {
    const auto found = processes.find(id);
    if (found != processes.end()) {
        // The session is forgotten whatever the stop reports: the profile counts as closed.
        std::unique_ptr<ProfileSession> session = std::move(found->second);
        processes.erase(found);
        if (session) {
            try {
                session->terminate();
            } catch (...) {
            }
        }
    }
    refresh_profiles_table();
}

}  // namespace bexlor::app

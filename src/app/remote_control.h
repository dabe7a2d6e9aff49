// Everything that reaches the window's profiles from outside it: the instance socket for a second
// start, the automation API, and the API's card on the settings page.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QThreadPool>

#include "app/main_window_remote.h"
#include "remote/api_settings.h"
#include "remote/desktop_entry.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace bexlor::app {

class AutomationServer;
class InstanceServer;
class MainWindow;

class RemoteControl final : public QObject {
    Q_OBJECT

public:
    /// `api_port` (from --api-port) turns the API on for this run whatever the settings say.
    /// `renderer` draws the desktop entries' icons and outlives this object.
    RemoteControl(MainWindow& window, std::filesystem::path data_root, std::optional<int> api_port,
                  const profiles::IconRenderer& renderer);
    ~RemoteControl() override;

    remote::ProfileCommands& commands() { return commands_; }
    /// Starts listening for a second start on the user's instance socket.
    void listen_for_instances(const QString& name);
    AutomationServer* automation_server() { return api_server_.get(); }

private:
    void add_settings_card();
    /// Keeps each profile's desktop entry in step with it, where the system has them.
    void follow_profiles_with_desktop_entries();
    /// Entries for the signed-in account's profiles: those made before entries existed or whose
    /// file was deleted are written, those of profiles gone are removed.
    void sync_desktop_entries();
    void queue_desktop_work(const std::string& profile_id, std::function<void(const remote::DesktopEntries&)> work);
    void apply(bool enabled, int port);
    void show_status();

    MainWindow& window_;
    std::filesystem::path data_root_;
    WindowProfileCommands commands_;
    std::unique_ptr<InstanceServer> instance_server_;
    std::unique_ptr<AutomationServer> api_server_;
    std::optional<std::filesystem::path> desktop_home_;
    std::shared_ptr<const remote::DesktopEntries> desktop_entries_;
    const profiles::IconRenderer& desktop_renderer_;
    /// One worker, in the order asked, so a rename is never overwritten by an older sync.
    QThreadPool desktop_writer_;
    std::string token_;
    QCheckBox* enabled_box_ = nullptr;
    QSpinBox* port_box_ = nullptr;
    QLineEdit* token_field_ = nullptr;
    QLabel* status_label_ = nullptr;
};

}  // namespace bexlor::app

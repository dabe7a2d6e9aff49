// The small window of ours that owns a running profile's taskbar button on Windows; the browser's
// windows become its owned tool windows. Elsewhere it is never shown and every step does nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "winshell/window_identity.h"

namespace bexlor::winshell {

class BrowserWindowTakeover;

class TaskbarProxyWindow : public QWidget {
    Q_OBJECT

public:
    struct Options {
        WindowHandle chrome_hwnd = 0;
        unsigned long root_pid = 0;
        std::string profile_name;  // trimmed; "Профиль" when empty
        std::string app_id;
        std::filesystem::path icon_path;
        std::function<bool()> focus_browser;
        std::function<void()> close_browser;
    };

    explicit TaskbarProxyWindow(Options options);
    ~TaskbarProxyWindow() override;

    /// True when the button exists and at least one browser window was taken over.
    /// Throws WindowsIdentityError from the property writer.
    bool attach();
    /// Takes over browser windows opened since; at most every 0.12 s. Throws WindowsIdentityError.
    void refresh();
    /// Gives the browser windows back, hides the widget and deletes it later.
    void dispose();

    const std::string& profile_name() const { return profile_name_; }
    const std::string& app_id() const { return app_id_; }
    bool attached() const { return attached_; }
    bool disposing() const { return disposing_; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs `step` on this window's thread after `delay_ms`, unless the window is disposing or gone
    // by then; callbacks into the browser session never outlive the window that holds them.
    template <class Step>
    void schedule(int delay_ms, Step step);
    void focus_browser_window();
    void refresh_scheduled();
    void restore_from_minimised();
    WindowHandle native_handle();

    WindowHandle chrome_hwnd_;
    unsigned long root_pid_;
    std::string profile_name_;
    std::string app_id_;
    std::filesystem::path icon_path_;
    std::function<bool()> focus_browser_;
    std::function<void()> close_browser_;
    bool disposing_ = false;
    bool attached_ = false;
    std::unique_ptr<BrowserWindowTakeover> takeover_;
    std::chrono::steady_clock::time_point last_refresh_{};
};

}  // namespace bexlor::winshell

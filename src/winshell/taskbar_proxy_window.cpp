#include "winshell/taskbar_proxy_window.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCloseEvent>
#include <QEvent>
#include <QIcon>
#include <QPoint>
#include <QString>
#include <QTimer>

#include "core/app_logging.h"
#include "core/app_text.h"
#include "platform/os_support.h"
#include "winshell/taskbar_proxy.h"

namespace bexlor::winshell {

namespace {

constexpr bool ON_WINDOWS = app::os::CURRENT == app::os::Family::Windows;

// Off every screen: the window exists only for its taskbar button.
const QPoint OFF_SCREEN(-32000, -32000);
constexpr std::chrono::milliseconds REFRESH_INTERVAL(120);
constexpr int REFRESH_DELAYS_MS[] = {150, 600, 1600, 3200};
constexpr int FOCUS_DELAY_MS = 200;

QString qt_path(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

QString qt_text(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TaskbarProxyWindow::TaskbarProxyWindow(Options options)
    : QWidget(nullptr, Qt::Window),
      chrome_hwnd_(options.chrome_hwnd),
      root_pid_(options.root_pid),
      profile_name_(app::trim_whitespace(options.profile_name)),
      app_id_(std::move(options.app_id)),
      icon_path_(std::move(options.icon_path)),
      focus_browser_(std::move(options.focus_browser)),
      close_browser_(std::move(options.close_browser)) {
    if (profile_name_.empty()) profile_name_ = "Профиль";
    setWindowTitle(qt_text(profile_name_));
    setWindowIcon(QIcon(qt_path(icon_path_)));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(2, 2);
    move(OFF_SCREEN);
}

TaskbarProxyWindow::~TaskbarProxyWindow() {
    // Windows destroys the owned windows of a window that goes away: a browser window still
    // owned by this one must get its owner back first, even when nobody disposed of us.
    if (!disposing_ && takeover_) takeover_->restore();
}

template <class Step>
void TaskbarProxyWindow::schedule(int delay_ms, Step step) {
    // The timer is tied to this object: it never fires once the window is destroyed.
    QTimer::singleShot(delay_ms, this, [this, step = std::move(step)]() {
        if (!disposing_) step();
    });
}

WindowHandle TaskbarProxyWindow::native_handle() { return static_cast<WindowHandle>(winId()); }

bool TaskbarProxyWindow::attach() {
    if (!ON_WINDOWS || chrome_hwnd_ == 0) return false;
    const WindowHandle proxy = native_handle();
    prepare_taskbar_proxy_window(proxy, profile_name_, app_id_, icon_path_);
    show();
    show_without_activating(proxy);

    if (!takeover_) takeover_ = std::make_unique<BrowserWindowTakeover>(proxy, chrome_hwnd_, root_pid_);
    const std::vector<WindowHandle> windows = takeover_->take_over();
    if (windows.empty()) {
        hide();
        return false;
    }
    update_taskbar_tabs(proxy, windows);
    attached_ = true;
    last_refresh_ = std::chrono::steady_clock::now();

    for (int delay : REFRESH_DELAYS_MS) schedule(delay, [this] { refresh_scheduled(); });
    schedule(FOCUS_DELAY_MS, [this] { focus_browser_window(); });
    return true;
}

void TaskbarProxyWindow::refresh() {
    if (!ON_WINDOWS || disposing_ || !attached_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refresh_ < REFRESH_INTERVAL) return;

    setWindowIcon(QIcon(qt_path(icon_path_)));
    const WindowHandle proxy = native_handle();
    write_taskbar_proxy_properties(proxy, app_id_, icon_path_);
    const std::vector<WindowHandle> windows = takeover_->take_over();
    if (!windows.empty()) update_taskbar_tabs(proxy, windows);
    last_refresh_ = now;
}

void TaskbarProxyWindow::refresh_scheduled() {
    // Nobody is there to hear a timer's failure; the next poll of the main window retries.
    try {
        refresh();
    } catch (const std::exception& error) {
        app::get_logger("bexlor").warning("taskbar_proxy_refresh_failed profile=%s error=%s", profile_name_,
                                          error.what());
    }
}

void TaskbarProxyWindow::focus_browser_window() {
    if (focus_browser_) focus_browser_();
}

void TaskbarProxyWindow::restore_from_minimised() {
    // The shell minimises the window when its button is clicked while active; the browser
    // window must come to the front instead.
    showNormal();
    move(OFF_SCREEN);
    focus_browser_window();
}

void TaskbarProxyWindow::dispose() {
    if (disposing_) return;
    disposing_ = true;
    if (takeover_) takeover_->restore();
    hide();
    deleteLater();
}

bool TaskbarProxyWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && attached_ && !disposing_) {
        schedule(0, [this] { focus_browser_window(); });
    } else if (event->type() == QEvent::WindowStateChange && !disposing_ && isMinimized()) {
        schedule(0, [this] { restore_from_minimised(); });
    }
    return QWidget::event(event);
}

void TaskbarProxyWindow::closeEvent(QCloseEvent* event) {
    if (disposing_) {
        event->accept();
        return;
    }
    // The window goes only with the profile: stopping it disposes of this window.
    event->ignore();
    schedule(0, [this] {
        if (close_browser_) close_browser_();
    });
}

}  // namespace bexlor::winshell

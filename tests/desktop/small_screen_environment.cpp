// One QApplication for the whole binary, on a display of its own (small_screen.h).
#include <QApplication>

#include <optional>

#include <gtest/gtest.h>

#include "app/qt_translations.h"
#include "app/ui_theme.h"
#include "small_screen.h"
#include "test_support.h"
#include "window_manager.h"
#include "xvfb_display.h"

namespace bexlor::test {

namespace {

// Gives the test binary a private X display with a window manager, then one QApplication on it,
// and takes them down in reverse. SetUp fills this name only once the manager runs; otherwise it
// stays empty and Qt goes offscreen.
std::string screen_name;

class SmallScreenEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // A display of our own, whatever $DISPLAY names: its size and its manager are the test's.
        no_display_.emplace("DISPLAY", nullptr);
        // Makes "1024x600x24", the last number being the colour depth.
        display_.emplace(std::to_string(SMALL_SCREEN_WIDTH) + "x" + std::to_string(SMALL_SCREEN_HEIGHT) + "x24");
        if (!display_->name().empty() && !find_program("openbox").empty()) {
            display_env_.emplace("DISPLAY", display_->name().c_str());
            manager_.emplace();
            if (manager_->running()) screen_name = display_->name();
        }
        // Must precede the QApplication, whose constructor picks the platform plugin.
        platform_.emplace("QT_QPA_PLATFORM", screen_name.empty() ? "offscreen" : "xcb");
        app_ = new QApplication(argc_, argv_);
        app::apply_theme(*app_);
        app::install_qt_translations(*app_);
    }
    void TearDown() override {
        // Goes first, while the X server its windows live on still runs.
        delete app_;
        app_ = nullptr;
        manager_.reset();
        display_.reset();
    }

private:
    // QApplication keeps referring to argc and argv, so they are members that outlive it.
    int argc_ = 1;
    char name_[24] = "desktop_screen_tests";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
    std::optional<ScopedEnv> no_display_, display_env_, platform_;
    std::optional<XvfbDisplay> display_;
    std::optional<WindowManager> manager_;
};

// GoogleTest owns and deletes the environment.
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new SmallScreenEnvironment);

}  // namespace

const std::string& small_screen() { return screen_name; }

}  // namespace bexlor::test

// The Qt side of the taskbar button's window, as far as it shows without a Windows shell.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPointer>

#include <gtest/gtest.h>

#include "test_support.h"
#include "winshell/taskbar_proxy_window.h"

namespace bexlor::winshell {
namespace {

// Takes a TaskbarProxyWindow through creation, closing, minimising and disposal, with counters in
// place of the calls that focus or stop the browser. The window schedules such work instead of
// doing it at once, so tests look at the counters before and after running the posted events by
// hand. Deferred deletes are sent separately because processEvents leaves them out. Windows are
// held by QPointer, which turns null on deletion and so shows when a disposed window is really
// gone. A test that does not dispose its window deletes it itself.
void run_posted_events() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class TaskbarProxyWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder name outside ASCII, so the icon also has to load through a Unicode path.
        icon_ = temp_.path() / "профиль" / "profile.ico";
        std::filesystem::create_directories(icon_.parent_path());
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(Qt::darkCyan);
        ASSERT_TRUE(image.save(QString::fromStdU16String(icon_.u16string()), "ICO"));
    }

    // Heap-allocated: dispose deletes the window later.
    QPointer<TaskbarProxyWindow> make_window(std::string name = "  Работа  ") {
        TaskbarProxyWindow::Options options;
        // Made-up numbers: no browser runs in these tests.
        options.chrome_hwnd = 0x1234;
        options.root_pid = 4321;
        options.profile_name = std::move(name);
        options.app_id = "Bexlor.Profile.abc";
        options.icon_path = icon_;
        // Both callbacks capture the fixture, so the window must be gone before the test object is
        // destroyed.
        options.focus_browser = [this] {
            ++focus_calls_;
            return true;
        };
        options.close_browser = [this] { ++close_calls_; };
        // Without a parent nothing else frees the window; each test has to delete or dispose it.
        return new TaskbarProxyWindow(std::move(options));
    }

    test::TempDir temp_;
    std::filesystem::path icon_;
    int focus_calls_ = 0;
    int close_calls_ = 0;
};

TEST_F(TaskbarProxyWindowTest, IsASmallTopLevelWindowOffEveryScreen) {
    QPointer<TaskbarProxyWindow> window = make_window();
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_TRUE(window->isWindow());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::Window));
    // The default name has two spaces on either side, so this also checks the trimming.
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Работа"));
    EXPECT_EQ(window->profile_name(), "Работа");
    EXPECT_EQ(window->app_id(), "Bexlor.Profile.abc");
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    // Equal minimum and maximum sizes fix the window at 2 by 2 pixels.
    EXPECT_EQ(window->minimumSize(), QSize(2, 2));
    EXPECT_EQ(window->maximumSize(), QSize(2, 2));
    EXPECT_EQ(window->pos(), QPoint(-32000, -32000));
    EXPECT_FALSE(window->isVisible());
    delete window;
}

TEST_F(TaskbarProxyWindowTest, BlankNameBecomesTheDefault) {
    for (const char* name : {"", " \t "}) {
        QPointer<TaskbarProxyWindow> window = make_window(name);
        EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Профиль")) << '"' << name << '"';
        delete window;
    }
}

// A failed attach must leave the window hidden, and a refresh after it must do nothing, the
// browser's focus included.
TEST_F(TaskbarProxyWindowTest, WithoutAWindowsShellNothingIsAttachedOrRefreshed) {
    QPointer<TaskbarProxyWindow> window = make_window();
    EXPECT_FALSE(window->attach());
    EXPECT_FALSE(window->attached());
    EXPECT_FALSE(window->isVisible());
    window->refresh();
    run_posted_events();
    EXPECT_EQ(focus_calls_, 0);
    delete window;
}

TEST_F(TaskbarProxyWindowTest, ClosingStopsTheProfileOnceAndKeepsTheWindow) {
    QPointer<TaskbarProxyWindow> window = make_window();
    window->show();
    // False means that the close event was refused: the request goes to the browser, and the
    // window stays until it is disposed.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(close_calls_, 0) << "the profile stops from the event loop, not inside the close event";
    run_posted_events();
    EXPECT_EQ(close_calls_, 1);
    // A second round shows that the close step was used up and does not schedule itself again.
    run_posted_events();
    EXPECT_EQ(close_calls_, 1);
    delete window;
}

TEST_F(TaskbarProxyWindowTest, CloseRequestedThenDisposedDoesNotStopTheProfileAgain) {
    QPointer<TaskbarProxyWindow> window = make_window();
    window->show();
    window->close();
    window->dispose();  // the profile was stopped another way before the close step ran
    run_posted_events();
    EXPECT_EQ(close_calls_, 0);
    EXPECT_TRUE(window.isNull());
}

TEST_F(TaskbarProxyWindowTest, DisposeHidesAcceptsCloseAndDeletesLater) {
    QPointer<TaskbarProxyWindow> window = make_window();
    window->show();
    window->dispose();
    EXPECT_TRUE(window->disposing());
    EXPECT_FALSE(window->isVisible());
    // The same call that is refused on a live window succeeds here, and close_calls_ stays at 0
    // because disposal is not a request to stop the profile.
    EXPECT_TRUE(window->close()) << "a disposing window closes";
    window->dispose();  // a second dispose changes nothing
    EXPECT_FALSE(window.isNull()) << "deleted from the event loop, not at once";
    run_posted_events();
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(close_calls_, 0);
}

TEST_F(TaskbarProxyWindowTest, MinimisedWindowIsRestoredAndTheBrowserFocused) {
    QPointer<TaskbarProxyWindow> window = make_window();
    window->show();
    // Moved into view first, so the position checked at the end can only come from the restore
    // step.
    window->move(100, 100);
    window->showMinimized();
    EXPECT_EQ(focus_calls_, 0);
    run_posted_events();
    EXPECT_EQ(focus_calls_, 1);
    EXPECT_FALSE(window->isMinimized());
    // Back off every screen (the test platform may add its frame of a few pixels).
    EXPECT_LT((window->pos() - QPoint(-32000, -32000)).manhattanLength(), 10) << window->pos().x();
    delete window;
}

TEST_F(TaskbarProxyWindowTest, ScheduledStepsNeverReachAWindowGoneBeforeTheyRun) {
    // The two ends differ in what the waiting steps meet. A disposed window still exists when they
    // run and must make them do nothing; a deleted one is already gone, so they must not touch it
    // at all.
    enum class End { Disposed, Deleted };
    for (End end : {End::Disposed, End::Deleted}) {
        focus_calls_ = 0;
        QPointer<TaskbarProxyWindow> window = make_window();
        window->show();
        window->showMinimized();  // schedules the restore-and-focus step
        window->close();          // schedules the close step
        if (end == End::Disposed) {
            window->dispose();
        } else {
            delete window;
        }
        run_posted_events();
        EXPECT_TRUE(window.isNull());
        EXPECT_EQ(focus_calls_, 0);
        EXPECT_EQ(close_calls_, 0);
    }
}

}  // namespace
}  // namespace bexlor::winshell

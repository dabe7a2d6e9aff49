// The main window on a 1024×600 screen, as a person with a small laptop sees it: it opens within
// the screen, and every button of a row is on the screen and in view. The screen is saved as
// build/screenshots/small-screen.png to look at.
#include <QAction>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include "app/main_window.h"
#include "small_screen.h"
#include "window_fixture.h"
#include "window_parts.h"

namespace bexlor::app {
namespace {

using Json = nlohmann::ordered_json;

class SmallScreenTest : public test::WindowFixture {
protected:
    SmallScreenTest() : WindowFixture("acc_small") {}
    void SetUp() override {
        if (test::small_screen().empty()) GTEST_SKIP() << "Xvfb or openbox is not installed";
    }
};

TEST_F(SmallScreenTest, TheWindowFitsAndEveryRowButtonIsOnTheScreen) {
    // Long names, folders and proxies: the widest a row gets.
    write_list("folders.json", Json::array({{{"id", "f1"}, {"name", "Папка с довольно длинным названием"}}}));
    write_list("proxies.json",
               Json::array({{{"id", "x1"}, {"name", "Main"}, {"proxy_type", "SOCKS5"},
                             {"last_external_ip", "203.0.113.250"},
                             {"config", {{"server", "socks5://proxy-with-a-long-host-name.example.net:10800"},
                                         {"username", "u"}, {"password", "p"}}}}}));
    Json profiles = Json::array();
    for (int i = 1; i <= 30; ++i) {
        profiles.push_back({{"id", "p" + std::to_string(i)}, {"name", "Профиль с длинным именем " + std::to_string(i)},
                            {"folder_id", "f1"}, {"selected", false}, {"proxy_id", "x1"}});
    }
    write_list("profiles.json", profiles);
    auto window = open_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTest::qWait(500);  // the manager's maximizing settles

    const QRect screen = window->screen()->geometry();
    EXPECT_EQ(screen.size(), QSize(test::SMALL_SCREEN_WIDTH, test::SMALL_SCREEN_HEIGHT));
    EXPECT_LE(window->minimumWidth(), 960);
    EXPECT_LE(window->minimumSizeHint().width(), 960);
    EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()))
        << "frame " << window->frameGeometry().width() << "x" << window->frameGeometry().height();

    const QDir shots(QString(BEXLOR_BIN_DIR) + "/../screenshots");
    shots.mkpath(".");
    window->screen()->grabWindow(0).save(shots.filePath("small-screen.png"));

    QTableWidget* table = profile_table(*window);
    const QRect in_view(table->viewport()->mapToGlobal(QPoint(0, 0)), table->viewport()->size());
    const auto buttons = table->cellWidget(0, 5)->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 6);
    for (QPushButton* each : buttons) {
        const QRect at(each->mapToGlobal(QPoint(0, 0)), each->size());
        EXPECT_TRUE(screen.contains(at)) << each->text().toStdString() << " is off the screen";
        EXPECT_TRUE(in_view.contains(at)) << each->text().toStdString() << " is outside the table's view";
    }
    // The toolbar's actions are all on it, none pushed into an overflow menu.
    auto* toolbar = window->findChild<QToolBar*>();
    for (QAction* action : toolbar->actions()) {
        if (action->isSeparator()) continue;
        QWidget* shown = toolbar->widgetForAction(action);
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(shown->isVisible()) << action->text().toStdString() << " is hidden";
        EXPECT_TRUE(screen.contains(QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size())))
            << action->text().toStdString() << " is off the screen";
    }
}

}  // namespace
}  // namespace bexlor::app

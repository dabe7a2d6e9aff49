// The window and its dialogs without a mouse: rows are chosen with the arrows, Enter starts or
// stops, F2 edits, Delete asks, Ctrl+F finds, Tab reaches the row's buttons; in a dialog Tab
// follows what is seen and Enter always means the dialog's default button.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "profile_actions_fixture.h"
#include "profiles/profile_dialog.h"
#include "profiles/proxy_type_selector.h"

namespace bexlor::app::test_profiles {
namespace {

QWidget* focused() { return QApplication::focusWidget(); }

TEST_F(ProfileActionsTest, RowsAreUsedFromTheKeyboard) {
    write_list("profiles.json", Json::array({profile("p1", "Первый"), profile("p2", "Второй")}));
    auto window = open_window();
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTableWidget* table = profile_table(*window);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Down);
    QTest::keyClick(table, Qt::Key_Down);
    ASSERT_EQ(table->currentRow(), 1);

    QTest::keyClick(table, Qt::Key_F2);
    ASSERT_EQ(dialog_given_.size(), 1U);
    EXPECT_EQ((*dialog_given_[0])["id"], "p2");
    QTest::keyClick(table, Qt::Key_Delete);  // the question is answered with Cancel
    ASSERT_EQ(messages().size(), 1U);
    EXPECT_EQ(messages()[0].rfind("Удалить профиль «Второй»?", 0), 0U);
    EXPECT_EQ(window->book().profiles().size(), 2U);

    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"p2"}));

    // Tab goes from the row to its usable buttons, in their order.
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Tab);
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused(), row_button(*window, 1, 0));
    QTest::keyClick(focused(), Qt::Key_Tab);
    EXPECT_EQ(qobject_cast<QPushButton*>(focused())->text(), "↗") << "the check of a direct profile is skipped";

    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(focused(), search_edit(*window));
    EXPECT_TRUE(prompter_.shown.size() == 1U) << prompter_.shown.back().text;
}

TEST_F(ProfileActionsTest, TheProfileDialogTabsInVisualOrderAndEnterSaves) {
    profiles::ProfileDialog dialog(nullptr, account_dir(), std::nullopt, {});
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    // A name and no proxy: every button can be used, the proxy line cannot.
    dialog.name_edit->setText("Клавиатура");
    dialog.type_selector->set_current_type("DIRECT");
    dialog.name_edit->setFocus();
    std::vector<QWidget*> seen = {focused()};
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(focused(), Qt::Key_Tab);
        seen.push_back(focused());
    }
    const auto types = dialog.type_selector->buttons();
    // The type buttons are one stop (Qt's button group; the arrows move within it).
    EXPECT_EQ(seen, (std::vector<QWidget*>{dialog.name_edit, dialog.folder_combo, dialog.color_combo, types[0],
                                           dialog.cancel_button, dialog.save_button, dialog.name_edit,
                                           dialog.folder_combo, dialog.color_combo}));

    // Enter on a type button chooses nothing: it presses "Создать".
    types[1]->setFocus();
    QTest::keyClick(types[1], Qt::Key_Return);
    EXPECT_EQ(dialog.type_selector->current_type(), "DIRECT");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace bexlor::app::test_profiles

// Creating, renaming and deleting folders from the sidebar.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "app/folder_dialog.h"
#include "window_fixture.h"
#include "window_parts.h"

namespace bexlor::test {
namespace {

using app::FolderDialog;

// An empty `folder` means the profile is in no folder, which the list shows as "Без папки".
Json profile(const std::string& id, const std::string& folder) {
    return Json{{"id", id}, {"name", "Profile " + id}, {"folder_id", folder}, {"selected", false}, {"proxy_id", ""}};
}

// Matches by prefix because a folder's entry ends with its profile count, as in "📁  Дом   1". The
// first match becomes the current row. FAIL() returns only from this helper, so a calling test
// goes on after a miss with the old row still current.
void choose_entry(app::MainWindow& window, const QString& prefix) {
    for (int row = 0; row < folder_list(window)->count(); ++row) {
        if (folder_list(window)->item(row)->text().startsWith(prefix)) {
            folder_list(window)->setCurrentRow(row);
            return;
        }
    }
    FAIL() << "no folder entry " << prefix.toStdString();
}

// Types `name` into the next folder dialog and presses "Сохранить" (or cancels).
void answer_folder_dialog(const QString& name, bool save = true, QString* shown_title = nullptr,
                          QString* shown_value = nullptr) {
    // This only arms the answer, so it has to be called before the click or call that opens the
    // dialog. The lambda copies `name` and the two pointers, so the strings they point to must
    // outlive the dialog.
    on_next_dialog<FolderDialog>([=](FolderDialog& dialog) {
        // Title and value are read before setText(), otherwise `shown_value` would receive the new
        // name instead of the one the dialog opened with.
        if (shown_title != nullptr) *shown_title = dialog.windowTitle();
        if (shown_value != nullptr) *shown_value = dialog.name_edit()->text();
        dialog.name_edit()->setText(name);
        if (save) {
            dialog.save_button()->click();
        } else {
            dialog.reject();
        }
    });
}

class FolderActionsTest : public WindowFixture {};

TEST_F(FolderActionsTest, DialogHasItsTitlesPlaceholderAndButtons) {
    FolderDialog fresh;
    EXPECT_EQ(fresh.windowTitle(), "Новая папка");
    EXPECT_EQ(fresh.name_edit()->text(), "");
    EXPECT_EQ(fresh.name_edit()->placeholderText(), "Название папки");
    EXPECT_EQ(fresh.save_button()->objectName(), "primaryButton");
    EXPECT_GE(fresh.minimumWidth(), 420);
    FolderDialog rename(nullptr, "Переименовать папку", "Дом");
    EXPECT_EQ(rename.windowTitle(), "Переименовать папку");
    EXPECT_EQ(rename.name_edit()->text(), "Дом");
    EXPECT_EQ(rename.findChild<QLabel*>("dialogTitle")->text(), "Переименовать папку");
}

TEST_F(FolderActionsTest, CreateStoresTrimmedNamesAndIgnoresBlankOnesAndCancel) {
    auto window = open_window();
    const std::string long_name(300, 'x');
    answer_folder_dialog("  Работа  ");
    create_folder_button(*window)->click();
    answer_folder_dialog("   \t  ");
    window->create_folder();
    answer_folder_dialog("Не сохранять", false);
    window->create_folder();
    // Only the outer spaces may go: the 300 characters between them are expected back in full, so
    // no length limit cuts the name.
    answer_folder_dialog(QString::fromStdString(" " + long_name + " "));
    window->create_folder();
    // Trimming works on the ends only. The line break, the tab and the control character inside or
    // after the text must reach the file unchanged.
    answer_folder_dialog("line\nbreak\there\x01", true);
    window->create_folder();

    const Json saved = read_list("folders.json");
    // Five dialogs were answered but three folders are stored: the blank name and the cancelled
    // one leave no entry, and the empty prompter list below shows that they raise no message
    // either.
    ASSERT_EQ(saved.size(), 3U);
    EXPECT_EQ(saved[0]["name"], "Работа");
    EXPECT_EQ(saved[0]["id"].get<std::string>().size(), 32U);
    EXPECT_EQ(saved[1]["name"], long_name);
    EXPECT_EQ(saved[2]["name"], "line\nbreak\there\x01");
    EXPECT_TRUE(prompter_.shown.empty());
    // Entries 0 and 1 are the special ones, so the first created folder is at index 2. The
    // trailing 0 is its number of profiles.
    EXPECT_EQ(folder_entries(*window)[2], "📁  Работа   0");
    EXPECT_EQ(move_combo(*window)->count(), 4);
    // However long or odd, a name takes one line of the list, and neither the move box nor the
    // folder column of the table grows with it.
    write_list("profiles.json", Json::array({profile("p1", saved[1]["id"])}));
    // The window is opened again so that it loads the profile just written to disk. That profile
    // sits in the folder with the 300-character name, which puts the long name into the table as
    // well.
    window = open_window();
    window->show();
    // Row 0 is a special entry with a short plain name, so its height serves as the one-line
    // reference for the rest.
    for (int row = 1; row < folder_list(*window)->count(); ++row) {
        EXPECT_EQ(folder_list(*window)->sizeHintForRow(row), folder_list(*window)->sizeHintForRow(0)) << row;
    }
    EXPECT_LE(folder_list(*window)->width(), 280);
    EXPECT_LT(move_combo(*window)->sizeHint().width(), 400);
    EXPECT_LT(profile_table(*window)->columnWidth(2), 400);
    // The cell still holds the whole name: the limit applies to the column's width, not to its
    // text.
    EXPECT_EQ(column(profile_table(*window), 2)[0], long_name);
}

TEST_F(FolderActionsTest, RenameChangesOnlyTheCurrentFolderAndKeepsItCurrent) {
    write_list("folders.json", Json::array({{{"id", "f1"}, {"name", "Работа"}}, {{"id", "f2"}, {"name", "Дом"}}}));
    write_list("profiles.json", Json::array({profile("p1", "f2")}));
    auto window = open_window();
    choose_entry(*window, "📁  Дом");

    QString title, value;
    answer_folder_dialog(" Семья ", true, &title, &value);
    rename_folder_button(*window)->click();
    EXPECT_EQ(title, "Переименовать папку");
    EXPECT_EQ(value, "Дом");
    const Json saved = read_list("folders.json");
    EXPECT_EQ(saved[0]["name"], "Работа");
    EXPECT_EQ(saved[1]["name"], "Семья");
    // The entry is still current after the rename, under its trimmed new name, and it still counts
    // p2, because profiles refer to the folder by id and not by name.
    EXPECT_EQ(folder_list(*window)->currentItem()->text().toStdString(), "📁  Семья   1");

    // A blank name keeps the old one.
    answer_folder_dialog("  ");
    window->rename_folder();
    EXPECT_EQ(read_list("folders.json")[1]["name"], "Семья");
}

TEST_F(FolderActionsTest, DeleteMovesProfilesOutAndShowsAllProfilesAfterConfirmation) {
    write_list("folders.json", Json::array({{{"id", "f1"}, {"name", "Работа"}}, {{"id", "f2"}, {"name", "Дом"}}}));
    write_list("profiles.json", Json::array({profile("p1", "f1"), profile("p2", "f2"), profile("p3", "f1")}));
    auto window = open_window();
    choose_entry(*window, "📁  Работа");
    // p1 and p3 are in f1, so choosing "Работа" filters the three profiles down to two rows.
    ASSERT_EQ(profile_table(*window)->rowCount(), 2);

    // Cancel changes nothing.
    delete_folder_button(*window)->click();
    // No answer has been queued at this point, and the question then counts as declined: both
    // folders and the current choice stay as they were.
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Удалить папку");
    EXPECT_EQ(prompter_.shown[0].icon, app::Prompter::Icon::Warning);
    EXPECT_EQ(prompter_.shown[0].text,
              "Удалить папку «Работа»?\n\nПрофили останутся и будут перемещены в «Без папки».");
    EXPECT_EQ(read_list("folders.json").size(), 2U);
    EXPECT_EQ(window->current_folder(), "f1");

    // One queued Yes lets the same action go through this time.
    prompter_.answers = {true};
    window->delete_folder();
    const Json folders = read_list("folders.json");
    ASSERT_EQ(folders.size(), 1U);
    EXPECT_EQ(folders[0]["id"], "f2");
    const Json saved = read_list("profiles.json");
    // The profiles of the deleted folder stay in the file with an empty folder id, while p2 keeps
    // f2. A folder id left behind would point to a folder that no longer exists.
    EXPECT_EQ(saved[0]["folder_id"], "");
    EXPECT_EQ(saved[1]["folder_id"], "f2");
    EXPECT_EQ(saved[2]["folder_id"], "");
    // The folder that was current is gone, so the choice falls back to all profiles. Row 0 and the
    // three table rows check that the list and the table follow it.
    EXPECT_EQ(window->current_folder(), app::ALL_PROFILES_FOLDER);
    EXPECT_EQ(folder_list(*window)->currentRow(), 0);
    EXPECT_EQ(profile_table(*window)->rowCount(), 3);
    EXPECT_EQ(folder_entries(*window),
              (std::vector<std::string>{"🧩  Все профили", "📥  Без папки", "📁  Дом   1"}));
    EXPECT_EQ(column(profile_table(*window), 2), (std::vector<std::string>{"Без папки", "Дом", "Без папки"}));
}

TEST_F(FolderActionsTest, RenameAndDeleteDoNothingOnTheSpecialEntries) {
    write_list("folders.json", Json::array({{{"id", "f1"}, {"name", "Работа"}}}));
    write_list("profiles.json", Json::array({profile("p1", "f1"), profile("p2", "")}));
    auto window = open_window();
    const std::string folders_before = read_text("folders.json");
    // Yes is queued for both entries so that a question asked by mistake would be accepted. A
    // wrong deletion would then show in the files, not just in the prompter's list.
    prompter_.answers = {true, true};
    // Declared before the loop so that it stays in force for the rename and delete clicks on both
    // entries.
    const NoDialogExpected no_dialog;
    for (const QString entry : {"🧩  Все профили", "📥  Без папки"}) {
        choose_entry(*window, entry);
        rename_folder_button(*window)->click();
        delete_folder_button(*window)->click();
    }
    EXPECT_TRUE(prompter_.shown.empty());
    // The raw text is compared, not the parsed list, so even a rewrite that changed nothing but
    // the formatting would be noticed.
    EXPECT_EQ(read_text("folders.json"), folders_before);
    EXPECT_EQ(read_list("profiles.json")[0]["folder_id"], "f1");
}

}  // namespace
}  // namespace bexlor::test

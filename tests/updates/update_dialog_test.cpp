/*
 * Checks the update dialog's texts and button states without a controller or a network. The tests
 * play both sides: they click buttons as the user would and call the set_ methods as the owner of
 * a download would, then read the widgets and the recorded signals. A Look captures the state of
 * the widgets in one value, so a step is compared as a whole. The formatting of byte counts, which
 * the dialog's texts depend on, is tested by itself first.
 */
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update_site.h"
#include "updates/update_ui.h"

namespace bexlor::updates {
namespace {

// The unit is chosen from the exact value and rounding comes after. 1048575 bytes are 1023.999 КБ,
// still below 1024, so the text is "1024,0 КБ" and not "1,0 МБ". Plain bytes have no decimals, and
// the last unit has no upper limit: 2199023255552 gives "2048,0 ГБ".
TEST(FormatBytes, PicksTheFirstUnitBelow1024BeforeRounding) {
    const std::vector<std::pair<qint64, const char*>> cases{
        {0, "0 Б"},
        {1023, "1023 Б"},
        {1024, "1,0 КБ"},
        {1536, "1,5 КБ"},
        {1048575, "1024,0 КБ"},
        {1048576, "1,0 МБ"},
        {262144 * 3 + 1234, "769,2 КБ"},
        {536870912, "512,0 МБ"},
        {5368709120, "5,0 ГБ"},
        {2199023255552, "2048,0 ГБ"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_bytes(value).toStdString(), text) << value;
    }
}

// The size of 1536 is what appears as "1,5 КБ" in the offer. The digest can be made up because no
// file is checked here. Notes are set after parsing, so an empty list can be tried whatever the
// parser makes of one.
UpdateManifest manifest(std::vector<std::string> notes) {
    UpdateManifest result = parse_manifest(testing::manifest_json("1.4.0", 1536, std::string(64, 'a')));
    result.release_notes = std::move(notes);
    return result;
}

// findChildren also returns hidden labels, so those without text are left out. The order of the
// result matters: callers compare the whole list or pick the notes by index.
std::vector<std::string> label_texts(const QDialog& dialog) {
    std::vector<std::string> texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) texts.push_back(label->text().toStdString());
    }
    return texts;
}

// Comparing all fields together means that a step which changes a widget it should leave alone
// fails as well.
struct Look {
    bool bar_shown;
    bool text_shown;
    bool cancel_shown;
    bool later_enabled;
    std::string action;
    bool action_enabled;

    bool operator==(const Look&) const = default;
};

// GoogleTest finds this operator through the namespace of Look and uses it in failure messages,
// which would otherwise show raw bytes.
std::ostream& operator<<(std::ostream& out, const Look& look) {
    return out << "bar=" << look.bar_shown << " text=" << look.text_shown << " cancel=" << look.cancel_shown
               << " later=" << look.later_enabled << " action=" << look.action << "/" << look.action_enabled;
}

// isHidden() reports a widget's own state, whereas isVisible() is also false while the dialog
// itself is not shown. The values must follow the order of the fields in Look.
Look look_of(const UpdateDialog& dialog) {
    return {!dialog.progress_bar->isHidden(), !dialog.progress_label->isHidden(), !dialog.cancel_button->isHidden(),
            dialog.later_button->isEnabled(),  dialog.action_button->text().toStdString(),
            dialog.action_button->isEnabled()};
}

TEST(UpdateDialog, ShowsTheOfferWithNotesOrTheStandardLine) {
    UpdateDialog dialog("1.3.9", manifest({"Быстрее запуск профилей", "Исправления"}));
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Обновление Tovane 1.4.0");
    EXPECT_EQ(dialog.minimumWidth(), 500);
    EXPECT_EQ(label_texts(dialog), (std::vector<std::string>{
                                       "Доступно обновление Tovane 1.4.0",
                                       "Текущая версия: 1.3.9\nНовая версия: 1.4.0",
                                       "Что нового:\n• Быстрее запуск профилей\n• Исправления",
                                       "Размер: 1,5 КБ",
                                   }));
    EXPECT_EQ(dialog.action_button->objectName(), "primaryButton");
    EXPECT_EQ(dialog.cancel_button->text().toStdString(), "Отменить загрузку");
    EXPECT_EQ(dialog.later_button->text().toStdString(), "Позже");

    UpdateDialog without_notes("1.3.9", manifest({}));
    // Index 2 is the notes label, after the headline and the two versions. An empty list of notes
    // is replaced by a standard line.
    EXPECT_EQ(label_texts(without_notes)[2], "Что нового:\n• Улучшения стабильности и безопасности.");
}

// One dialog passes through all the states, so each step starts from the one before and the signal
// counts add up across the test.
TEST(UpdateDialog, WalksThroughDownloadCancelFailureReadyAndInstall) {
    UpdateDialog dialog("1.3.9", manifest({}));
    QSignalSpy downloads(&dialog, &UpdateDialog::download_requested);
    QSignalSpy cancels(&dialog, &UpdateDialog::cancel_requested);
    QSignalSpy installs(&dialog, &UpdateDialog::install_requested);
    // The dialog has to be visible now for the last check, that the later button closes it, to
    // mean anything.
    dialog.show();

    const Look offer{false, false, false, true, "Скачать и обновить", true};
    const Look downloading{true, true, true, false, "Скачать и обновить", false};
    EXPECT_EQ(look_of(dialog), offer);

    dialog.action_button->click();
    EXPECT_EQ(look_of(dialog), downloading);
    ASSERT_EQ(downloads.count(), 1);
    EXPECT_EQ(downloads[0][0].value<UpdateManifest>(), dialog.manifest);

    // The bar counts in thousandths, since QProgressBar takes int values and a size in bytes may
    // not fit. 1536 of 1048575 is 1.46 thousandths, shown as 1. The remaining 1047039 bytes give
    // "1022,5 КБ".
    dialog.set_progress(1536, 1048575, 2047.9);
    EXPECT_EQ(dialog.progress_bar->maximum(), 1000);
    EXPECT_EQ(dialog.progress_bar->value(), 1);
    EXPECT_EQ(dialog.progress_label->text().toStdString(),
              "Загружено 1,5 КБ из 1024,0 КБ · 2,0 КБ/с · осталось 1022,5 КБ");
    // The speed loses its fraction before it is formatted: 1023.99 becomes 1023 Б/с. Rounding it
    // up to 1024 would switch the text to "1,0 КБ/с".
    dialog.set_progress(1048575, 1048575, 1023.99);
    EXPECT_EQ(dialog.progress_bar->value(), 1000);
    EXPECT_EQ(dialog.progress_label->text().toStdString(),
              "Загружено 1024,0 КБ из 1024,0 КБ · 1023 Б/с · осталось 0 Б");

    // Cancelling only asks; the dialog waits for the download to report it.
    dialog.cancel_button->click();
    EXPECT_EQ(cancels.count(), 1);
    EXPECT_EQ(look_of(dialog), downloading);
    dialog.set_cancelled();
    // The bar and the text stay to show the outcome; only the cancel button goes, and both other
    // buttons work again.
    EXPECT_EQ(look_of(dialog), (Look{true, true, false, true, "Скачать и обновить", true}));
    EXPECT_EQ(dialog.progress_label->text().toStdString(), "Загрузка обновления отменена.");

    dialog.action_button->click();
    EXPECT_EQ(downloads.count(), 2);
    EXPECT_EQ(look_of(dialog), downloading);
    dialog.set_failed("Файл обновления не прошёл проверку SHA-256.");
    const Look failed{true, true, false, true, "Повторить загрузку", true};
    EXPECT_EQ(look_of(dialog), failed);
    EXPECT_EQ(dialog.progress_label->text().toStdString(), "Файл обновления не прошёл проверку SHA-256.");

    // Retrying a failed download downloads again.
    dialog.action_button->click();
    EXPECT_EQ(downloads.count(), 3);
    dialog.set_ready("/updates/1.4.0/TovaneSetup-1.4.0.exe");
    EXPECT_EQ(look_of(dialog), (Look{true, true, false, true, "Установить", true}));
    // No progress was reported for this third download, yet the bar must stand at its full 1000.
    EXPECT_EQ(dialog.progress_bar->value(), 1000);
    EXPECT_EQ(dialog.progress_label->text().toStdString(), "Файл проверен. Можно установить обновление.");

    dialog.action_button->click();
    // The action button is disabled as soon as installing is requested, so a second click cannot
    // request it twice.
    EXPECT_EQ(look_of(dialog), (Look{true, true, false, true, "Установить", false}));
    ASSERT_EQ(installs.count(), 1);
    EXPECT_EQ(installs[0][1].toString().toStdString(), "/updates/1.4.0/TovaneSetup-1.4.0.exe");

    // After a failed installation the same button installs the verified file again.
    dialog.set_failed("Не удалось установить обновление.");
    EXPECT_EQ(look_of(dialog), failed);
    dialog.action_button->click();
    EXPECT_EQ(installs.count(), 2);
    // Still three downloads: the retry used the path handed to set_ready earlier instead of
    // fetching the file again.
    EXPECT_EQ(downloads.count(), 3);

    dialog.later_button->click();
    EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace bexlor::updates

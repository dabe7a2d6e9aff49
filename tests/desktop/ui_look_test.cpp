// What a person sees of the shell's own chrome: Qt's standard buttons in Russian, and disabled
// buttons that look disabled.
#include <QApplication>
#include <QDialogButtonBox>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/prompter.h"

namespace bexlor::app {
namespace {

// The texts of the question's buttons, read from the real box while it is open; then cancelled.
std::vector<std::string> question_buttons() {
    std::vector<std::string> texts;
    QTimer::singleShot(0, [&texts] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* each : box->buttons()) {
            texts.push_back(each->text().remove('&').toStdString());
        }
        box->reject();
    });
    const bool answered_yes =
        message_box_prompter().ask(nullptr, Prompter::Icon::Warning, "Подтвердите удаление", "Удалить профиль «A»?");
    EXPECT_FALSE(answered_yes);
    return texts;
}

TEST(QtTranslations, ConfirmationButtonsReadRussian) {
    std::vector<std::string> texts = question_buttons();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Да", "Отмена"}));
}

QImage grab(QPushButton& button) {
    button.resize(120, 42);
    button.ensurePolished();
    return button.grab().toImage();
}

TEST(Theme, DisabledButtonsLookDifferentInEveryVariant) {
    for (const char* variant : {"", "primaryButton", "accentButton", "dangerButton", "successButton", "ghostButton",
                                "secondaryButton", "iconButton"}) {
        SCOPED_TRACE(variant);
        QPushButton enabled("Создать");
        QPushButton disabled("Создать");
        enabled.setObjectName(variant);
        disabled.setObjectName(variant);
        disabled.setEnabled(false);
        EXPECT_NE(grab(enabled), grab(disabled));
    }
}

}  // namespace
}  // namespace bexlor::app

// One QApplication for the whole test binary; widgets need it and Qt allows only one.
#include <QApplication>

#include <gtest/gtest.h>

#include "app/qt_translations.h"
#include "app/ui_theme.h"

namespace {

class QtEnvironment : public testing::Environment {
public:
    void SetUp() override {
        app_ = new QApplication(argc_, argv_);
        bexlor::app::apply_theme(*app_);
        bexlor::app::install_qt_translations(*app_);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    int argc_ = 1;
    char name_[16] = "desktop_tests";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

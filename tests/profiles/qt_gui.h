// A QGuiApplication for the tests that paint, created once on first use (offscreen).
#pragma once

#include <QGuiApplication>

#include <cstdlib>

namespace bexlor::profiles::test {

inline void ensure_gui_application() {
    if (QGuiApplication::instance() != nullptr) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "profiles_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* application = new QGuiApplication(argc, argv);
    (void)application;
}

}  // namespace bexlor::profiles::test

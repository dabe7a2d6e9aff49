// Renders the sign-in dialog and the main window with a few sample profiles into PNG files, for
// review and the README. Works on a throw-away data root.
// Usage: bexlor-screenshots <output dir> [<docs dir>]; the docs dir gets the README's pictures at
// half size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "accounts/auth_dialog.h"
#include "app/folder_dialog.h"
#include "app/main_window.h"
#include "app/proxy_dialog.h"
#include "app/ui_theme.h"
#include "profiles/profile_dialog.h"
#include "profiles/storage.h"
#include "updates/update_ui.h"

namespace {

using Json = nlohmann::ordered_json;
using bexlor::accounts::Account;

// Lets the sign-in dialogs be built without a server: both calls return an empty Account at once
// and contact nothing.
class NoService final : public bexlor::accounts::SignInService {
public:
    Account authenticate(const std::string&, const std::string&, std::stop_token) override { return {}; }
    Account register_account(const std::string&, const std::string&, std::stop_token) override { return {}; }
};

// A session with no process behind it, used to give one sample profile a session. poll() never
// yields a value, terminate() and focus() do nothing, and there is no browser window to identify.
class RunningSession final : public bexlor::app::ProfileSession {
public:
    std::optional<int> poll() override { return std::nullopt; }
    void terminate() override {}
    bool focus() override { return false; }
    bexlor::launch::BrowserWindowIdentity* window_identity() override { return nullptr; }
    std::string external_ip() const override { return {}; }
    int local_proxy_port() const override { return 0; }
};

void write_json(const std::filesystem::path& path, const Json& value) {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << value.dump(2);
}

std::unique_ptr<bexlor::profiles::ProfileStore> sample_account(const std::filesystem::path& data_root) {
    // Opened first because account_dir() decides where the sample files go. The caller builds the
    // main window only after this function has written them all.
    auto store = bexlor::profiles::open_store(data_root, "screenshots");
    const auto dir = store->account_dir();
    write_json(dir / "folders.json", Json::array({{{"id", "f_work"}, {"name", "Работа"}},
                                                  {{"id", "f_shop"}, {"name", "Магазины"}}}));
    // One proxy carries the result of a check and the other has blank values, so the data covers
    // both cases. The addresses come from ranges reserved for documentation. Profiles refer to
    // these entries by id.
    write_json(dir / "proxies.json",
               Json::array({{{"id", "x_msk"},
                             {"name", "RU Москва 01"},
                             {"proxy_type", "SOCKS5"},
                             {"config", {{"server", "socks5://203.0.113.10:1080"}, {"username", "user"}, {"password", "secret"}}},
                             {"last_external_ip", "203.0.113.10"},
                             {"last_latency_ms", 184}},
                            {{"id", "x_ams"},
                             {"name", "NL Amsterdam"},
                             {"proxy_type", "HTTP"},
                             {"config", {{"server", "http://198.51.100.24:3128"}}},
                             {"last_external_ip", ""},
                             {"last_latency_ms", 0}}}));
    // The first five parameters have the same type, so swapped arguments would compile without a
    // warning; the order is id, name, folder, proxy, colour.
    const auto profile = [](const char* id, const char* name, const char* folder, const char* proxy, const char* color,
                            bool selected) {
        return Json{{"id", id},         {"name", name},         {"folder_id", folder},
                    {"proxy_id", proxy}, {"window_color", color}, {"selected", selected}};
    };
    // Folder and proxy ids must match the entries written above; an empty string leaves the
    // profile without one, as p_test shows for both. main() attaches its session to "p_main", so
    // that id has to stay in step.
    write_json(dir / "profiles.json", Json::array({profile("p_main", "Основной", "f_work", "x_msk", "#FF6A00", true),
                                                   profile("p_ads", "Реклама 2", "f_work", "x_ams", "#2563EB", false),
                                                   profile("p_shop", "Shop Berlin", "f_shop", "", "#16A34A", true),
                                                   profile("p_test", "Тестовый профиль", "", "", "#7C3AED", false)}));
    return store;
}

// The pictures the README shows; kept small so the repository stays light.
const std::set<std::string> DOCS_PICTURES = {"sign-in.png", "main-window.png", "profile-dialog.png"};
// Empty unless the second argument is given, which switches off the half-size copies in save().
// main() sets it before the first picture.
std::filesystem::path docs_dir;

bool write_png(const QPixmap& picture, const std::filesystem::path& path) {
    const bool ok = picture.save(QString::fromStdString(path.string()), "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
    return ok;
}

bool save(QWidget& widget, const std::filesystem::path& path) {
    widget.show();
    // The program never enters the event loop through exec(), so queued layout and paint work is
    // handled here before the widget is grabbed.
    QApplication::processEvents();
    const QPixmap picture = widget.grab();
    bool ok = write_png(picture, path);
    // Matched by file name alone, so renaming a picture in main() without changing DOCS_PICTURES
    // drops its copy.
    if (!docs_dir.empty() && DOCS_PICTURES.contains(path.filename().string())) {
        // A picture 1280 pixels wide is saved again at 640, with the height following. The &= does
        // not short-circuit, so the copy is attempted even if the full-size file failed.
        ok &= write_png(picture.scaledToWidth(picture.width() / 2, Qt::SmoothTransformation),
                        docs_dir / path.filename());
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <output dir> [<docs dir>]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = std::filesystem::absolute(argv[1]);
    std::filesystem::create_directories(out);
    if (argc == 3) {
        docs_dir = std::filesystem::absolute(argv[2]);
        std::filesystem::create_directories(docs_dir);
    }
    // Declared before the application, the store and the windows, so it is destroyed after them
    // and the directory is removed only when they are gone.
    QTemporaryDir data;
    // The last argument replaces a value already in the environment, so a data directory
    // configured by the user is not used for the samples. This has to precede opening the store.
    setenv("BEXLOR_DATA_DIR", data.path().toUtf8().constData(), 1);
    // The key that protects sample proxy passwords stays in the throw-away directory too.
    setenv("XDG_CONFIG_HOME", (data.path() + "/config").toUtf8().constData(), 1);

    QApplication app(argc, argv);
    // Applied before the first widget is created, so every picture has the same look.
    bexlor::app::apply_theme(app);
    bool ok = true;

    NoService service;
    {
        bexlor::accounts::AuthDialog sign_in(service);
        ok &= save(sign_in, out / "sign-in.png");
    }
    {
        bexlor::accounts::AuthDialog registration(service, nullptr,
                                                  {.start_with_registration = true, .initial_error = std::nullopt});
        // A two-character login is submitted with the other fields untouched, so the picture shows
        // the dialog after its checks. Even an accepted form would reach only NoService.
        registration.field_edit(bexlor::accounts::LOGIN_FIELD)->setText("an");
        registration.submit();
        ok &= save(registration, out / "registration-errors.png");
    }

    auto store = sample_account(data.path().toStdString());
    // Copied now because the store is moved into the window on the next line and the pointer is
    // null afterwards; the profile dialog still needs the path.
    const std::filesystem::path account_dir = store->account_dir();
    bexlor::app::MainWindow window(Account{"acc", "demo_user", 0, "active"}, nullptr, std::move(store));
    // Only p_main gets a session, so the sample holds profiles with and without one. The refresh
    // follows so that it can take the session into account.
    window.adopt_session("p_main", std::make_unique<RunningSession>());
    window.refresh_all();
    ok &= save(window, out / "main-window.png");
    // The same window is grabbed again after each switch. The first picture relies on the section
    // the window starts with, so it must be taken before any switch.
    window.set_section("proxies");
    ok &= save(window, out / "proxies.png");
    window.set_section("settings");
    ok &= save(window, out / "settings.png");

    {
        bexlor::profiles::ProfileDialog dialog(&window, account_dir, std::nullopt, window.book().folders(), window.book().proxies());
        ok &= save(dialog, out / "profile-dialog.png");
    }
    {
        // front() needs at least one proxy in the book, which the sample data provides; on an
        // empty list it would be undefined behaviour.
        bexlor::app::ProxyDialog dialog(&window, window.store(), window.book().proxies().front());
        ok &= save(dialog, out / "proxy-dialog.png");
    }
    {
        bexlor::app::FolderDialog dialog(&window);
        ok &= save(dialog, out / "folder-dialog.png");
    }
    {
        bexlor::updates::UpdateManifest manifest;
        manifest.version = "0.2.0";
        manifest.filename = "Bexlor-Setup-0.2.0.exe";
        manifest.size = 84'000'000;
        manifest.release_notes = {"Быстрее запуск профилей", "Исправлена проверка прокси"};
        bexlor::updates::UpdateDialog dialog("0.1.0", manifest, &window);
        // The manifest is made up and nothing is downloaded; these figures freeze the progress at
        // 31.5 of 84 million bytes, or 37.5 percent.
        dialog.set_progress(31'500'000, 84'000'000, 4'200'000);
        ok &= save(dialog, out / "update-dialog.png");
    }
    // A failed picture does not stop the later ones; it only turns the exit code into 1.
    return ok ? 0 : 1;
}

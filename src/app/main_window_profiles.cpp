// The profile actions of the main window: creating, editing and deleting profiles, starting and
// stopping their browsers, the bulk actions, the run-state poll and closing the window.
#include "app/main_window.h"

#include <chrono>
#include <exception>
#include <filesystem>

#include <QCloseEvent>
#include <QComboBox>
#include <QTimer>

#include "app/app_logging.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "app/record_normalization.h"
#include "launch/proxy_agent_launcher.h"
#include "profiles/json_text.h"
#include "profiles/profile_dialog.h"
#include "profiles/profile_identity.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

using profiles::json_member_text;

constexpr int RESTART_DELAY_MS = 250;
constexpr std::chrono::milliseconds FOCUS_ATTACH_TIMEOUT{2000};
// A poll of one session that takes longer than this is logged: the poll is meant to be cheap.
constexpr std::chrono::milliseconds SLOW_POLL{200};

Logger& window_log() { return get_logger("bexlor"); }

std::string id_of(const Record& record) { return json_member_text(record, "id"); }

QString message_of(const std::exception& failure) { return qstr(failure.what()); }

}  // namespace

std::optional<Record> run_profile_dialog(QWidget* parent, const std::filesystem::path& account_dir,
                                         const std::optional<Record>& profile, const RecordList& folders,
                                         const RecordList& proxies) {
    profiles::ProfileDialog dialog(parent, account_dir, profile, folders, proxies);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.result_data();
}

MainWindow::ProxyChoice MainWindow::proxy_record_for(const Record& result) {
    const auto config = result.find("proxy");
    if (config == result.end() || !config->is_object() || config->empty()) {
        return {};
    }
    for (const Record& proxy : proxies) {
        const auto existing = proxy.find("config");
        if (existing != proxy.end() && same_proxy_config(*existing, *config)) {
            return {id_of(proxy), std::nullopt};
        }
    }
    const std::string kind = json_member_text(result, "proxy_type");
    const auto latency = result.find("last_proxy_latency_ms");
    Record created = Record::object();
    created["id"] = profiles::new_id();
    created["name"] = "Прокси " + std::to_string(proxies.size() + 1);
    created["proxy_type"] = kind.empty() ? "HTTP" : kind;
    created["config"] = *config;
    created["last_external_ip"] = json_member_text(result, "last_external_ip");
    created["last_latency_ms"] = latency != result.end() && latency->is_number() ? *latency : Record(0);
    created["updated_at"] = store_->now();
    return {id_of(created), created};
}

void MainWindow::open_selected_profiles() {
    const std::vector<Record*> selected = selected_profiles();
    if (selected.empty()) {
        warn("Сначала выберите профили галочками.");
        return;
    }
    std::vector<std::pair<std::string, std::string>> ticked;  // id, name
    for (const Record* profile : selected) {
        ticked.emplace_back(id_of(*profile), json_member_text(*profile, "name"));
    }
    QStringList failures;
    for (const auto& [id, name] : ticked) {
        if (is_running(id)) {
            continue;
        }
        try {
            open_profile(id, true);
        } catch (const std::exception& failure) {
            failures.append(qstr(name) + ": " + message_of(failure));
        }
    }
    refresh_profiles_table();
    if (!failures.isEmpty()) {
        warn("Не удалось запустить:\n\n" + failures.join("\n"));
    }
}

void MainWindow::close_selected_profiles() {
    const std::vector<Record*> selected = selected_profiles();
    if (selected.empty()) {
        warn("Сначала выберите профили галочками.");
        return;
    }
    std::vector<std::string> ids;
    for (const Record* profile : selected) {
        ids.push_back(id_of(*profile));
    }
    for (const std::string& id : ids) {
        if (is_running(id)) {
            close_profile(id);
        }
    }
    refresh_profiles_table();
}

void MainWindow::move_selected_profiles() {
    const std::vector<Record*> selected = selected_profiles();
    if (selected.empty()) {
        warn("Сначала выберите профили галочками.");
        return;
    }
    const std::string folder_id = utf8(move_combo->currentData().toString());
    for (Record* profile : selected) {
        (*profile)["folder_id"] = folder_id;
    }
    store_->save_profiles(profiles);
    refresh_all();
}

void MainWindow::create_profile() {
    const std::optional<Record> result = profile_dialog_(this, std::nullopt, folders, proxies);
    if (!result) {
        return;
    }
    const ProxyChoice proxy = proxy_record_for(*result);

    Record profile = Record::object();
    profile["id"] = profiles::new_profile_id();
    for (const auto& [key, value] : result->items()) {
        profile[key] = value;
    }
    profile["proxy_id"] = proxy.id;
    profile["selected"] = false;
    profile["created_at"] = store_->now();

    const std::string id = id_of(profile);
    try {
        profiles::ensure_profile_identity(profile, store_->profile_dir(id), icon_renderer_, true);
    } catch (const std::exception& failure) {
        // No record will point at the directory made for the icon.
        try {
            store_->delete_profile_data(id);
        } catch (const std::exception&) {
        }
        warn("Не удалось создать иконку профиля:\n" + message_of(failure));
        return;
    }
    if (proxy.created) {
        proxies.push_back(*proxy.created);
        store_->save_proxies(proxies);
    }
    profiles.push_back(std::move(profile));
    store_->save_profiles(profiles);
    refresh_all();
}

void MainWindow::edit_profile(const std::string& id) {
    const Record* stored = get_profile(id);
    if (stored == nullptr || is_running(id)) {
        return;
    }
    Record editable = *stored;
    if (const std::optional<Record> proxy = proxy_for_profile(*stored)) {
        editable["proxy"] = proxy->contains("config") ? proxy->at("config") : Record(nullptr);
    }
    const std::optional<Record> result = profile_dialog_(this, editable, folders, proxies);
    if (!result) {
        return;
    }
    // The dialog ran an event loop: look the record up again.
    stored = get_profile(id);
    if (stored == nullptr) {
        return;
    }
    const ProxyChoice proxy = proxy_record_for(*result);
    bool redraw = false;
    for (const char* key : {"name", "window_color", "window_icon_text"}) {
        redraw = redraw || json_member_text(*result, key) != json_member_text(*stored, key);
    }
    Record updated = *stored;
    for (const auto& [key, value] : result->items()) {
        updated[key] = value;
    }
    updated["proxy_id"] = proxy.id;
    try {
        profiles::ensure_profile_identity(updated, store_->profile_dir(id), icon_renderer_, redraw);
    } catch (const std::exception& failure) {
        warn("Не удалось обновить иконку профиля:\n" + message_of(failure));
        return;
    }
    *get_profile(id) = std::move(updated);
    if (proxy.created) {
        proxies.push_back(*proxy.created);
        store_->save_proxies(proxies);
    }
    store_->save_profiles(profiles);
    refresh_all();
}

void MainWindow::delete_profile(const std::string& id) {
    const Record* profile = get_profile(id);
    if (profile == nullptr || is_running(id)) {
        return;
    }
    const QString text = "Удалить профиль «" + qstr(json_member_text(*profile, "name")) +
                         "»?\n\nБудут удалены куки, авторизации, история и все данные профиля.";
    if (!prompter_.ask(this, Prompter::Icon::Warning, "Подтвердите удаление", text)) {
        return;
    }
    try {
        store_->delete_profile_data(id);
    } catch (const std::filesystem::filesystem_error& failure) {
        warn("Не удалось удалить данные:\n" + message_of(failure));
        return;
    }
    std::erase_if(profiles, [&](const Record& each) { return id_of(each) == id; });
    store_->save_profiles(profiles);
    refresh_all();
}

void MainWindow::open_profile(const std::string& id, bool silent) {
    const Record* profile = get_profile(id);
    if (profile == nullptr || is_running(id)) {
        return;
    }
    Record runtime = *profile;
    const std::optional<Record> proxy = proxy_for_profile(*profile);
    runtime["proxy"] = proxy && proxy->contains("config") ? proxy->at("config") : Record(nullptr);

    LaunchedProfile launched;
    try {
        launched = launcher_(runtime, store_->profile_dir(id), icon_renderer_);
    } catch (const std::exception& failure) {
        if (silent) {
            throw;
        }
        warn("Браузер не запущен.\n\nПричина:\n" + message_of(failure));
        return;
    }
    processes[id] = std::move(launched.session);
    if (!attach_taskbar_window(id, silent)) {
        return;
    }

    Record* stored = get_profile(id);
    const auto session = processes.find(id);
    if (stored != nullptr && session != processes.end() && session->second) {
        (*stored)["browser_engine"] = launched.browser_name;
        (*stored)["last_external_ip"] = session->second->external_ip();
        (*stored)["last_proxy_port"] = session->second->local_proxy_port();
        store_->save_profiles(profiles);
    }
    refresh_profiles_table();
}

void MainWindow::close_profile(const std::string& id) {
    const auto found = processes.find(id);
    if (found != processes.end()) {
        // The session is forgotten whatever the stop reports: the profile counts as closed.
        std::unique_ptr<ProfileSession> session = std::move(found->second);
        processes.erase(found);
        if (session) {
            try {
                session->terminate();
            } catch (const std::exception&) {
                window_log().exception("profile_stop_failed profile=%s", id);
            }
        }
    }
    dispose_taskbar_window(id);
    refresh_profiles_table();
}

void MainWindow::focus_profile(const std::string& id) {
    const auto found = processes.find(id);
    if (found == processes.end() || !found->second) {
        return;
    }
    ProfileSession& session = *found->second;
    try {
        if (session.focus()) {
            return;
        }
        if (launch::BrowserWindowIdentity* identity = session.window_identity()) {
            identity->attach(FOCUS_ATTACH_TIMEOUT);
        }
        if (!session.focus()) {
            warn("Окно браузера пока не найдено.");
        }
    } catch (const std::exception& failure) {
        warn("Не удалось открыть окно:\n" + message_of(failure));
    }
}

void MainWindow::restart_profile(const std::string& id) {
    if (!is_running(id)) {
        return;
    }
    close_profile(id);
    QTimer::singleShot(RESTART_DELAY_MS, this, [this, id] { run_guarded([&] { open_profile(id, false); }); });
}

void MainWindow::test_proxy(const std::string& id) {
    const Record* profile = get_profile(id);
    if (profile == nullptr) {
        return;
    }
    const std::optional<Record> proxy = proxy_for_profile(*profile);
    if (!proxy) {
        return;
    }
    const Record config = proxy->contains("config") ? proxy->at("config") : Record::object();
    const launch::ProxyTestResult result = launch::test_profile_proxy(Record{{"proxy", config}}, store_->profile_dir(id));
    if (!result.ok) {
        warn("Прокси не работает:\n\n" + qstr(result.error));
        return;
    }
    // The window kept running while the test did not: look both records up again.
    if (Record* stored = get_profile(id)) {
        (*stored)["last_external_ip"] = result.external_ip;
        (*stored)["last_proxy_latency_ms"] = result.latency_ms;
    }
    const std::string proxy_id = id_of(*proxy);
    for (Record& record : proxies) {
        if (!proxy_id.empty() && id_of(record) == proxy_id) {
            record["last_external_ip"] = result.external_ip;
            record["last_latency_ms"] = result.latency_ms;
        }
    }
    store_->save_profiles(profiles);
    store_->save_proxies(proxies);
    refresh_all();
    info(qstr("Прокси работает\n\nIP: " + result.external_ip + "\nСкорость: " + std::to_string(result.latency_ms) +
              " мс"));
}

void MainWindow::refresh_runtime_state() {
    bool changed = false;
    std::vector<std::string> ids;
    for (const auto& entry : processes) {
        ids.push_back(entry.first);
    }
    for (const std::string& id : ids) {
        const auto found = processes.find(id);
        if (found == processes.end()) {
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        std::optional<int> status;
        try {
            status = found->second ? found->second->poll() : std::optional<int>(0);
        } catch (const std::exception&) {
            window_log().exception("profile_poll_failed profile=%s", id);
            status = -1;
        }
        const auto spent = std::chrono::steady_clock::now() - started;
        if (spent > SLOW_POLL) {
            window_log().warning("profile_poll_slow profile=%s ms=%s", id,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
        }
        if (status) {
            processes.erase(id);
            dispose_taskbar_window(id);
            changed = true;
        } else {
            refresh_taskbar_window(id);
        }
    }
    if (changed) {
        refresh_profiles_table();
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (shutdown_complete) {
        event->accept();
        return;
    }
    std::vector<std::string> running;
    for (const Record& profile : profiles) {
        if (is_running(id_of(profile))) {
            running.push_back(id_of(profile));
        }
    }
    if (!running.empty() && !update_installing) {
        const QString text = QString("Открыто профилей: %1.\nОстановить их и закрыть приложение?").arg(running.size());
        if (!prompter_.ask(this, Prompter::Icon::Question, "Закрыть приложение", text)) {
            event->ignore();
            return;
        }
    }
    for (const std::string& id : running) {
        close_profile(id);
    }
    timer->stop();
    try {
        store_->save_profiles(profiles);
        store_->save_proxies(proxies);
        store_->save_folders(folders);
    } catch (const std::exception&) {
        // Every change was saved when it was made; the window still closes.
        window_log().exception("shutdown_save_failed");
    }
    dispose_all_taskbar_windows();
    shutdown_complete = true;
    event->accept();
}

void MainWindow::run_guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        window_log().exception("action_failed");
        warn(message_of(failure));
    }
}

}  // namespace bexlor::app

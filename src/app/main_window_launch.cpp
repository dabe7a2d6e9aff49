// Starting, stopping, restarting and checking profiles without holding the window: the blocking
// part runs on worker threads, and each row shows what is under way until its result is back.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <QGuiApplication>
#include <QStringList>
#include <QStyleHints>
#include <QTimer>

#include "app/background_jobs.h"
#include "app/main_window.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "core/app_logging.h"
#include "launch/check_leftovers.h"
#include "launch/proxy_agent_launcher.h"
#include "profiles/json_text.h"
#include "profiles/profile_book.h"
#include "profiles/profile_identity.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

constexpr int RESTART_DELAY_MS = 250;
constexpr int DOUBLE_CLICK_SLACK_MS = 200;
// A bulk start of more profiles than this asks first.
constexpr long BULK_START_WITHOUT_ASKING = 10;
// The longest a bulk start holds the window at a time while it asks for its starts.
constexpr std::chrono::milliseconds BULK_SLICE{20};

Logger& launch_log() { return get_logger("bexlor"); }

void stop_quietly(ProfileSession& session, const std::string& id) {
    try {
        session.terminate();
    } catch (const std::exception&) {
        launch_log().exception("profile_stop_failed profile=%s", id);
    }
}

LaunchOutcome outcome(bool ok, const char* code, std::string message, std::filesystem::path data_dir = {}) {
    return LaunchOutcome{ok, code, std::move(message), std::move(data_dir)};
}

void report(const LaunchDone& done, const LaunchOutcome& result) {
    if (done) {
        done(result);
    }
}

}  // namespace

/// What a start hands back from its worker. A browser nobody claimed (the window went away
/// before the result arrived) is stopped with it, so no start leaves a process behind.
struct MainWindow::StartResult {
    std::string profile_id;
    LaunchedProfile launched;
    std::string error;
    bool failed = false;

    ~StartResult() {
        if (launched.session) {
            stop_quietly(*launched.session, profile_id);
        }
    }
};

MainWindow::RowActivity MainWindow::row_activity(const std::string& id) const {
    if (starting_.count(id) != 0) return RowActivity::Starting;
    if (stopping_.count(id) != 0) return RowActivity::Stopping;
    if (checking_profiles_.count(id) != 0) return RowActivity::Checking;
    return RowActivity::None;
}

MainWindow::RowActivity MainWindow::shown_activity(const std::string& id) const {
    const RowActivity activity = row_activity(id);
    return activity == RowActivity::None && settling_.count(id) != 0 ? RowActivity::Starting : activity;
}

void MainWindow::settle(const std::string& id) {
    if (settling_.erase(id) != 0) {
        refresh_profile_row(id);
    }
}

bool MainWindow::take_row_click(const std::string& id) {
    const auto now = std::chrono::steady_clock::now();
    // The second click of a slow double-click comes a little after the interval: what the person
    // feels as one double-click is the interval from press to press, and the click counted here
    // is the release.
    const std::chrono::milliseconds guard(QGuiApplication::styleHints()->mouseDoubleClickInterval() +
                                          DOUBLE_CLICK_SLACK_MS);
    const auto last = row_clicked_at_.find(id);
    const bool too_soon = last != row_clicked_at_.end() && now - last->second < guard;
    if (too_soon || shown_activity(id) != RowActivity::None) {
        return false;
    }
    row_clicked_at_[id] = now;
    return true;
}

bool MainWindow::background_idle() const { return jobs_->pending() == 0 && bulk_asks_ == 0; }

// Every browser gets its DevTools channel; automation is granted over it afterwards.
void MainWindow::request_start(const std::string& profile_id, StartOptions, LaunchDone done) {
    const Record* profile = get_profile(profile_id);
    if (profile == nullptr) {
        report(done, outcome(false, remote::NOT_FOUND, "Профиль не найден."));
        return;
    }
    std::filesystem::path root = store().profile_dir(profile_id);
    std::filesystem::path data_dir = root / profiles::chrome_user_data_name(profile_id);
    if (row_activity(profile_id) != RowActivity::None) {
        report(done, outcome(false, remote::BUSY, "Профиль сейчас запускается, останавливается или проверяется.", data_dir));
        return;
    }
    if (is_running(profile_id)) {
        report(done, outcome(false, remote::ALREADY_RUNNING, "Профиль уже запущен.", data_dir));
        return;
    }

    Record runtime = book_->runtime_profile(*profile);
    // Cancelling reaches into the launch itself: the agent's start-up and the IP check end at
    // once, so a window closed during a start against a silent upstream does not wait for it.
    std::stop_source cancel;
    auto result = std::make_shared<StartResult>();
    result->profile_id = profile_id;
    starting_[profile_id] = cancel;
    refresh_profile_row(profile_id);

    jobs_->run(
        BackgroundJobs::Lane::Start,
        [launcher = launcher_, &renderer = icon_renderer_, runtime = std::move(runtime),
         root = std::move(root), stop = cancel.get_token(), result] {
            if (stop.stop_requested()) {
                return;  // cancelled while it waited for a free worker
            }
            try {
                result->launched = launcher(runtime, root, renderer, stop);
            } catch (const std::exception& failure) {
                result->failed = true;
                result->error = failure.what();
                return;
            }
            if (stop.stop_requested() && result->launched.session) {
                stop_quietly(*result->launched.session, result->profile_id);
                result->launched.session.reset();
            }
        },
        [this, profile_id, cancel, result, data_dir, done = std::move(done)] {
            finish_start(profile_id, cancel, result, outcome(true, remote::STARTED, {}, data_dir), done);
        });
}

void MainWindow::finish_start(const std::string& id, const std::stop_source& cancel,
                              const std::shared_ptr<StartResult>& result, LaunchOutcome started,
                              const LaunchDone& done) {
    const auto entry = starting_.find(id);
    if (entry != starting_.end() && entry->second == cancel) {
        starting_.erase(entry);
    }
    LaunchOutcome final_outcome = std::move(started);
    if (cancel.stop_requested() || (!result->failed && !result->launched.session)) {
        // A start cut short fails on its way out; that is no failure to show.
        if (result->launched.session) {
            stop_in_background(id, std::move(result->launched.session), {});
        }
        final_outcome = outcome(false, remote::CANCELLED, launch::LAUNCH_CANCELLED_MESSAGE, final_outcome.user_data_dir);
    } else if (result->failed) {
        final_outcome = outcome(false, remote::LAUNCH_FAILED, result->error, final_outcome.user_data_dir);
    } else {
        processes[id] = std::move(result->launched.session);
        started_at_[id] = std::chrono::steady_clock::now();
        // The row shows the start until the browser's window is up, a second at most.
        settling_.insert(id);
        QTimer::singleShot(STARTED_SETTLE, this, [this, id] { settle(id); });
        look_for_windows();
        try {
            attach_taskbar_window(id, true);
            const auto session = processes.find(id);
            if (session != processes.end() && session->second) {
                book_->record_launch(id, result->launched.browser_name, session->second->external_ip(),
                                     session->second->local_proxy_port());
            }
        } catch (const std::exception& failure) {
            final_outcome = outcome(false, remote::LAUNCH_FAILED, failure.what(), final_outcome.user_data_dir);
        }
    }
    refresh_profile_row(id);
    report(done, final_outcome);
    job_finished();
}

void MainWindow::request_stop(const std::string& profile_id, LaunchDone done) {
    if (row_activity(profile_id) == RowActivity::Starting || row_activity(profile_id) == RowActivity::Stopping) {
        report(done, outcome(false, remote::BUSY, "Профиль сейчас запускается или останавливается."));
        return;
    }
    const auto found = processes.find(profile_id);
    if (found == processes.end()) {
        dispose_taskbar_window(profile_id);
        report(done, outcome(false, remote::NOT_RUNNING, "Профиль не запущен."));
        return;
    }
    // The session is forgotten whatever the stop reports: the profile counts as closed.
    std::shared_ptr<ProfileSession> session(std::move(found->second));
    processes.erase(found);
    settling_.erase(profile_id);
    stop_in_background(profile_id, std::move(session), std::move(done));
}

void MainWindow::stop_in_background(const std::string& id, std::shared_ptr<ProfileSession> session,
                                    LaunchDone done) {
    stopping_.insert(id);
    refresh_profile_row(id);
    jobs_->run(
        BackgroundJobs::Lane::Other,
        [id, session] {
            if (session) {
                stop_quietly(*session, id);
            }
        },
        [this, id, done = std::move(done)] {
            stopping_.erase(id);
            dispose_taskbar_window(id);
            refresh_profile_row(id);
            report(done, outcome(true, remote::STOPPED, {}));
            job_finished();
        });
}

void MainWindow::release_in_background(const std::string& id, std::shared_ptr<ProfileSession> session) {
    if (!session) {
        return;
    }
    jobs_->run(
        BackgroundJobs::Lane::Other, [id, session] { stop_quietly(*session, id); }, [this] { job_finished(); });
}

void MainWindow::cancel_background_work() {
    for (auto* running : {&starting_, &checking_profiles_, &checking_proxies_}) {
        for (auto& [id, cancel] : *running) {
            cancel.request_stop();
        }
    }
}

void MainWindow::check_in_background(std::map<std::string, std::stop_source>& running, const std::string& id,
                                     const Record& config, std::filesystem::path root, bool remove_folder,
                                     std::function<void()> refresh,
                                     std::function<void(const launch::ProxyTestResult&)> done) {
    std::stop_source cancel;
    running[id] = cancel;
    refresh();
    auto result = std::make_shared<launch::ProxyTestResult>();
    jobs_->run(
        BackgroundJobs::Lane::Other,
        [config, root = std::move(root), remove_folder, stop = cancel.get_token(), result] {
            launch::ProxyTestOptions options;
            options.agent.stop = stop;
            try {
                *result = launch::test_profile_proxy(Record{{"proxy", config}}, root, options);
            } catch (const std::exception& error) {
                result->ok = false;
                result->error = error.what();
            }
            if (remove_folder) {
                launch::remove_check_folders(root, true);
            }
        },
        [this, &running, id, cancel, result, refresh = std::move(refresh), done = std::move(done),
         generation = account_generation_] {
            const auto entry = running.find(id);
            if (entry != running.end() && entry->second == cancel) {
                running.erase(entry);
            }
            refresh();
            job_finished();
            // Cut short by a close or a sign-out: nobody waits for the answer.
            if (cancel.stop_requested() || generation != account_generation_) {
                return;
            }
            done(*result);
        });
}

void MainWindow::job_finished() {
    if (close_when_idle_ && jobs_->pending() == 0) {
        close_when_idle_ = false;
        QTimer::singleShot(0, this, [this] { close(); });
    }
}

void MainWindow::open_profile(const std::string& id) {
    request_start(id, {}, [this](const LaunchOutcome& result) {
        if (result.code == remote::LAUNCH_FAILED) {
            warn("Браузер не запущен.\n\nПричина:\n" + qstr(result.message));
        }
    });
}

void MainWindow::close_profile(const std::string& id) { request_stop(id, {}); }

void MainWindow::restart_profile(const std::string& id) {
    if (!is_running(id) || row_activity(id) != RowActivity::None) {
        return;
    }
    request_stop(id, [this, id](const LaunchOutcome&) {
        QTimer::singleShot(RESTART_DELAY_MS, this, [this, id] { run_guarded([&] { open_profile(id); }); });
    });
}

/// A bulk start: every start runs on its own; the failures are shown together, in list order,
/// once all of them have reported.
struct MainWindow::BulkStart {
    std::vector<std::string> ids;
    std::size_t next = 0;     // the next profile to ask a start for
    std::size_t waiting = 1;  // held until every start has been asked for
    std::vector<std::pair<std::size_t, QString>> failures;
    std::uint64_t generation = 0;  // the account it was asked under
};

void MainWindow::open_selected_profiles() {
    auto bulk = std::make_shared<BulkStart>();
    bulk->ids = book_->selected_ids();
    bulk->generation = account_generation_;
    if (bulk->ids.empty()) {
        warn("Сначала выберите профили галочками.");
        return;
    }
    // Many browsers at once load the machine for a while: asked once, not per profile.
    const auto to_start = std::count_if(bulk->ids.begin(), bulk->ids.end(), [this](const std::string& id) {
        return get_profile(id) != nullptr && !is_running(id) && row_activity(id) == RowActivity::None;
    });
    if (to_start > BULK_START_WITHOUT_ASKING &&
        !prompter_.ask(this, Prompter::Icon::Question, "Запуск профилей",
                       QString("Запустить профилей: %1?").arg(to_start))) {
        return;
    }
    ++bulk_asks_;
    ask_bulk_slice(bulk);
}

void MainWindow::ask_bulk_slice(const std::shared_ptr<BulkStart>& bulk) {
    // Asking for a start redraws its row; for many rows that is asked a slice at a time, so the
    // window keeps serving events in between.
    if (close_when_idle_ || shutdown_complete || bulk->generation != account_generation_) {
        bulk->next = bulk->ids.size();  // the window is closing or shows another account now
    }
    const auto slice_end = std::chrono::steady_clock::now() + BULK_SLICE;
    while (bulk->next < bulk->ids.size() && std::chrono::steady_clock::now() < slice_end) {
        const std::size_t index = bulk->next++;
        const std::string& id = bulk->ids[index];
        const Record* profile = get_profile(id);
        if (profile == nullptr || is_running(id)) {
            continue;
        }
        const QString name = qstr(profiles::json_member_text(*profile, "name"));
        ++bulk->waiting;
        request_start(id, {}, [this, bulk, index, name](const LaunchOutcome& result) {
            if (result.code == remote::LAUNCH_FAILED) {
                bulk->failures.emplace_back(index, name + ": " + qstr(result.message));
            }
            bulk_start_reported(*bulk);
        });
    }
    if (bulk->next < bulk->ids.size()) {
        QTimer::singleShot(0, this, [this, bulk] { ask_bulk_slice(bulk); });
        return;
    }
    --bulk_asks_;
    bulk_start_reported(*bulk);
}

void MainWindow::bulk_start_reported(BulkStart& bulk) {
    if (--bulk.waiting != 0 || bulk.failures.empty()) {
        return;
    }
    std::sort(bulk.failures.begin(), bulk.failures.end());
    QStringList lines;
    for (const auto& failure : bulk.failures) {
        lines.append(failure.second);
    }
    warn("Не удалось запустить:\n\n" + lines.join("\n"));
}

void MainWindow::test_proxy(const std::string& id) {
    const Record* profile = get_profile(id);
    if (profile == nullptr || row_activity(id) != RowActivity::None) {
        return;
    }
    const std::optional<Record> proxy = proxy_for_profile(*profile);
    if (!proxy) {
        return;
    }
    const Record config = proxy->contains("config") ? proxy->at("config") : Record::object();
    // The profile's directory names the agent's files and log after the profile.
    check_in_background(
        checking_profiles_, id, config, store().profile_dir(id), false, [this, id] { refresh_profile_row(id); },
        [this, id](const launch::ProxyTestResult& result) {
            if (!result.ok) {
                warn("Прокси не работает:\n\n" + qstr(result.error));
                return;
            }
            book_->record_profile_test(id, result.external_ip, result.latency_ms);
            refresh_all();
            info(qstr("Прокси работает\n\nIP: " + result.external_ip +
                      "\nСкорость: " + std::to_string(result.latency_ms) + " мс"));
        });
}

}  // namespace bexlor::app

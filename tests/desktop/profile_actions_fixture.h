// The main window's profile actions against a real store in a temporary data root, with
// browsers and the profile dialog replaced by scripted stand-ins.
#pragma once

#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fake_session.h"
#include "launch_gate.h"
#include "launch_fixture.h"
#include "launch/launch_error.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/profile_identity.h"
#include "profiles/storage.h"
#include "scripted_prompter.h"
#include "test_support.h"
#include "window_fixture.h"
#include "window_parts.h"

namespace bexlor::app::test_profiles {

using Json = nlohmann::ordered_json;
using test::FakeBrowser;
using test::FakeSession;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* const ACCOUNT = "acc_actions";
/// Longer than a double-click: a row takes the next click as a new one.
inline constexpr int ROW_CLICK_PAUSE_MS = 700;

// The tick comes before the folder here. To give a folder, pass the tick as well: a string literal
// in third place would turn into true and leave the folder empty.
inline Json profile(const std::string& id, const std::string& name, bool selected = false, const std::string& folder = "") {
    return Json{{"id", id}, {"name", name}, {"folder_id", folder}, {"selected", selected}, {"proxy_id", ""}};
}

inline Json dialog_result(const std::string& name, const Json& proxy = nullptr, const std::string& folder = "") {
    return Json{{"name", name},
                {"folder_id", folder},
                {"window_color", "#2563EB"},
                {"window_icon_text", ""},
                {"proxy", proxy},
                {"proxy_type", proxy.is_null() ? "DIRECT" : "HTTP"},
                {"last_external_ip", proxy.is_null() ? "" : "203.0.113.9"},
                {"last_proxy_latency_ms", proxy.is_null() ? 0 : 140}};
}

class ProfileActionsTest : public test::WindowFixture {
protected:
    ProfileActionsTest() : WindowFixture(ACCOUNT) {}

    // Hides the base class's version to put the scripted launcher and dialog in place. Both
    // capture the fixture, so the window must not outlive it.
    std::unique_ptr<MainWindow> open_window() {
        MainWindowServices services;
        services.prompter = &prompter_;
        // Runs on the window's worker threads.
        services.launcher = [this](const Record& runtime, const fs::path& root, const profiles::IconRenderer&, std::stop_token) {
            const std::string id = runtime.at("id").get<std::string>();
            EXPECT_EQ(root, account_dir() / "profiles" / id);
            // Passed before the mutex is taken, so a launch held up here blocks neither the other
            // workers nor a test reading launched_.
            gate_.pass(id);
            const std::lock_guard lock(mutex_);
            // Recorded before the failure check, so launched_ids() also lists launches that fail.
            launched_.push_back(runtime);
            if (failing_.count(id) != 0) throw launch::LaunchError(failing_.at(id));
            auto browser = std::make_shared<FakeBrowser>();
            browser->external_ip = runtime["proxy"].is_null() ? "" : "198.51.100.4";
            browser->local_proxy_port = runtime["proxy"].is_null() ? 0 : 40123;
            // The session shares this browser, so a test can end it from outside through
            // browsers_. A second launch of the same id replaces the entry.
            browsers_[id] = browser;
            return LaunchedProfile{std::make_unique<FakeSession>(browser), "Chromium"};
        };
        services.profile_dialog = [this](QWidget*, const std::optional<Record>& given, const RecordList&,
                                         const RecordList&) -> std::optional<Record> {
            // Noted before the answer is chosen, so an opening that returns nothing is recorded
            // too.
            dialog_given_.push_back(given);
            // An empty queue and a queued nullopt give the window the same result: no record.
            if (dialog_answers_.empty()) return std::nullopt;
            std::optional<Record> answer = dialog_answers_.front();
            dialog_answers_.pop_front();
            return answer;
        };
        return WindowFixture::open_window(nullptr, {"id-1", "tester", 0, "active"}, std::move(services));
    }

    // Makes a profile count as open without the launcher, so launched_ stays as it was.
    void start_fake(MainWindow& window, const std::string& id) {
        browsers_[id] = std::make_shared<FakeBrowser>();
        window.adopt_session(id, std::make_unique<FakeSession>(browsers_[id]));
    }

    /// The ids the launcher was called for, sorted: parallel starts have no order.
    std::vector<std::string> launched_ids() {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> ids;
        for (const Json& runtime : launched_) ids.push_back(runtime["id"].get<std::string>());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The record of the first launch of this id, or JSON null if there was none. It is returned as
    // a copy, which stays valid once the mutex is released.
    Json launched_runtime(const std::string& id) {
        const std::lock_guard lock(mutex_);
        for (const Json& runtime : launched_) if (runtime["id"] == id) return runtime;
        return nullptr;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const auto& shown : prompter_.shown) texts.push_back(shown.text);
        return texts;
    }

    // The row must be in view, as others have no cell widget. Index 0 is start or stop, then come
    // proxy check, go to window, restart, edit and delete at 5.
    static QPushButton* row_button(MainWindow& window, int row, int index) {
        return profile_table(window)->cellWidget(row, 5)->findChildren<QPushButton*>().at(index);
    }

    test::LaunchGate gate_;
    std::mutex mutex_;  // the launcher runs on worker threads
    std::vector<Json> launched_;
    // Profile id to the text of the LaunchError thrown for it. Workers read it, so fill it before
    // starting the launch.
    std::map<std::string, std::string> failing_;
    std::map<std::string, std::shared_ptr<FakeBrowser>> browsers_;
    // Used up from the front, one answer for each opening of the dialog.
    std::deque<std::optional<Record>> dialog_answers_;
    std::vector<std::optional<Record>> dialog_given_;
};

}  // namespace bexlor::app::test_profiles

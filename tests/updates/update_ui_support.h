// Shared pieces of the update window tests: bounded waiting with events, a manifest that can be
// held back, a slow installer, and a stand-in update helper.
#pragma once

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "test_support.h"
#include "update_site.h"

namespace bexlor::updates::testing {

inline const std::string MANIFEST_PATH = "/download/latest.json";

inline std::string installer_path_on_site(const std::string& version) {
    return "/download/TovaneSetup-" + version + ".exe";
}

/// Runs the event loop until `done` holds; false after `timeout`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QTest::qWait(10);
    }
    return true;
}

/// Answers the manifest only once `open` is set (or the site stops, or 4 s pass).
inline Handler held_manifest(std::string body, std::shared_ptr<std::atomic<bool>> open, const UpdateSite* site) {
    return [=](const httplib::Request&, httplib::Response& response) {
        for (int i = 0; i < 400 && !open->load() && !site->stopping(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        response.set_content(body, "application/json");
    };
}

/// Sends `body` in small pieces with a pause between them, without a Content-Length.
inline Handler trickle(std::string text, const UpdateSite* site) {
    auto body = std::make_shared<const std::string>(std::move(text));
    return [=](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [=](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset >= body->size() || site->stopping()) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                                  const std::size_t length = std::min<std::size_t>(16384, body->size() - offset);
                                                  return sink.write(body->data() + offset, length);
                                              });
    };
}

/// A program directory whose update helper only records the arguments it was started with.
inline void make_stand_in_program_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    test::write_file(dir / "TovaneUpdater.exe", R"(#!/bin/sh
record="$(dirname "$0")/helper-record"
for arg in "$0" "$@"; do printf '%s\n' "$arg"; done > "$record.tmp"
mv "$record.tmp" "$record"
)");
    std::filesystem::permissions(dir / "TovaneUpdater.exe", std::filesystem::perms::owner_all);
    test::write_file(dir / "Bexlor.exe", "application");
}

}  // namespace bexlor::updates::testing

/*
 * Drives UpdateController against a local HTTPS update site and judges it by the signals that
 * QSignalSpy records. The fixture points the data directory at a temporary one, starts the site
 * and prepares an installer with its matching manifest. A test first puts a handler on the site,
 * then starts a check or a download, and waits with wait_until, which keeps processing Qt events
 * in the test's thread. Handlers run on the server's threads, so the slow ones leave time to
 * observe or interrupt work in progress. What ends up on disk is compared as well as the signals.
 */
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "update_site.h"
#include "update_ui_support.h"
#include "updates/update_ui.h"
#include "updates/updater.h"

namespace bexlor::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::installer_bytes;
using testing::manifest_json;
using testing::MANIFEST_PATH;
using testing::wait_until;

const std::string VERSION = "1.5.0";
// Built from VERSION, which must stay above it: constants in one source file are initialised from
// top to bottom. The result is the path that manifest_json puts into download_url, so a handler
// placed here answers the controller's download.
const std::string DOWNLOAD_PATH = testing::installer_path_on_site(VERSION);

// Members are built in the order they are declared and destroyed in reverse. The directory
// therefore exists before the site writes its certificates there, and the site stops before the
// directory goes. Each test gets its own fixture, so request counts start at zero.
class UpdateControllerTest : public ::testing::Test {
protected:
    fs::path updates_dir() const { return dir_ / "data" / "updates"; }

    // Publishes only the manifest. A test that goes on to download must also put a handler on
    // DOWNLOAD_PATH, or the site answers 404.
    void publish(const std::string& version, const std::string& installer) {
        site_.serve(MANIFEST_PATH, manifest_json(version, installer).dump(), "application/json");
    }

    test::TempDir dir_;
    test::ScopedEnv data_env_{"BEXLOR_DATA_DIR", (dir_ / "data").c_str()};
    testing::UpdateSite site_{dir_.path()};
    // 787666 bytes, deliberately not a multiple of 16384. The trickle handler sends them as 48
    // full pieces and one of 1234 bytes with 30 ms before each, about 1.5 s in all, which leaves
    // time to cancel.
    std::string installer_ = installer_bytes(3 * 262144 + 1234);
    // Parsed from the same JSON that publish(VERSION, installer_) serves, so a manifest carried by
    // a signal can be compared with it as a whole.
    UpdateManifest manifest_ = parse_manifest(manifest_json(VERSION, installer_));
};

TEST_F(UpdateControllerTest, ReportsANewerVersionTheSameVersionOrAFailureOfTheCheck) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool manual;
        const char* expected;  // "available", "current" or an error code
    };
    // Every case installs its handler on the same path and so replaces the one before. The
    // controller runs as 1.4.9: 1.5.0 is an offer, while both 1.4.9 and the older 1.4.0 count as
    // current, so a downgrade is not offered.
    const std::vector<Case> cases{
        {"newer", [&] { publish(VERSION, installer_); }, false, "available"},
        {"same version, manual", [&] { publish("1.4.9", installer_); }, true, "current"},
        {"older version, automatic", [&] { publish("1.4.0", installer_); }, false, "current"},
        {"site answers 404, manual", [&] { site_.on(MANIFEST_PATH, [](const auto&, auto& r) { r.status = 404; }); },
         true, "UPDATE_CHECK_FAILED"},
        {"site answers 404, automatic",
         [&] { site_.on(MANIFEST_PATH, [](const auto&, auto& r) { r.status = 404; }); }, false, "UPDATE_CHECK_FAILED"},
        {"not a manifest", [&] { site_.serve(MANIFEST_PATH, R"({"version": "1.5.0"})", "application/json"); }, true,
         "UPDATE_MANIFEST_INVALID"},
    };
    // One controller serves all the cases, which also shows that a failed check does not stop the
    // next one from starting.
    UpdateController controller("1.4.9");
    QSignalSpy available(&controller, &UpdateController::update_available);
    QSignalSpy current(&controller, &UpdateController::already_current);
    QSignalSpy errors(&controller, &UpdateController::operation_error);
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        available.clear();
        current.clear();
        errors.clear();
        test_case.arrange();
        ASSERT_TRUE(wait_until([&] { return !controller.check_running(); }));
        ASSERT_TRUE(controller.check(test_case.manual));
        ASSERT_TRUE(wait_until([&] { return available.count() + current.count() + errors.count() > 0; }));
        // The counts are read only once the check has ended, so a second signal sent before that
        // point would break the sum of one.
        ASSERT_TRUE(wait_until([&] { return !controller.check_running(); }));
        EXPECT_EQ(available.count() + current.count() + errors.count(), 1);

        // A std::string makes the comparisons below compare text; two const char pointers would
        // compare addresses.
        const std::string expected = test_case.expected;
        if (expected == "available") {
            ASSERT_EQ(available.count(), 1);
            EXPECT_EQ(available[0][0].value<UpdateManifest>(), manifest_);
        } else if (expected == "current") {
            ASSERT_EQ(current.count(), 1);
            EXPECT_EQ(current[0][0].toBool(), test_case.manual);
        } else {
            // The error signal carries the code, a message to show and the manual flag, in this
            // order.
            ASSERT_EQ(errors.count(), 1);
            EXPECT_EQ(errors[0][0].toString().toStdString(), expected);
            EXPECT_FALSE(errors[0][1].toString().isEmpty());
            // An automatic check never bothers the user.
            EXPECT_EQ(errors[0][2].toBool(), test_case.manual);
        }
    }
}

// The site holds back its answer until `open` is set, so the first check is still running when the
// next two calls are refused, whether manual or automatic.
TEST_F(UpdateControllerTest, RunsOneCheckAtATimeAndIsFreeAgainAfterIt) {
    auto open = std::make_shared<std::atomic<bool>>(false);
    site_.on(MANIFEST_PATH, testing::held_manifest(manifest_json(VERSION, installer_).dump(), open, &site_));
    UpdateController controller("1.4.9");
    QSignalSpy available(&controller, &UpdateController::update_available);

    EXPECT_TRUE(controller.check(true));
    EXPECT_FALSE(controller.check(true));
    EXPECT_FALSE(controller.check(false));
    open->store(true);
    ASSERT_TRUE(wait_until([&] { return !controller.check_running(); }));
    EXPECT_EQ(available.count(), 1);
    // One request and one signal for three calls: a refused check is dropped, not queued for
    // later.
    EXPECT_EQ(site_.request_count(MANIFEST_PATH), 1);

    // `open` stays true, so the same handler now answers at once.
    EXPECT_TRUE(controller.check(true));
    ASSERT_TRUE(wait_until([&] { return available.count() == 2; }));
}

TEST_F(UpdateControllerTest, DownloadsWithProgressWhileACheckMayRunBesideIt) {
    site_.serve(DOWNLOAD_PATH, installer_);
    auto open = std::make_shared<std::atomic<bool>>(false);
    site_.on(MANIFEST_PATH, testing::held_manifest(manifest_json(VERSION, installer_).dump(), open, &site_));
    UpdateController controller("1.4.9");
    QSignalSpy progress(&controller, &UpdateController::download_progress);
    QSignalSpy ready(&controller, &UpdateController::download_ready);
    QSignalSpy errors(&controller, &UpdateController::operation_error);

    ASSERT_TRUE(controller.check(false));
    ASSERT_TRUE(controller.download(manifest_));
    // A second download is refused while the first runs. The single request counted for
    // DOWNLOAD_PATH below confirms that it never reached the site.
    EXPECT_FALSE(controller.download(manifest_));
    ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));
    // The held manifest keeps the check busy throughout the download. The handler gives up waiting
    // after 400 rounds of 10 ms, so this line relies on the download finishing within about 4 s.
    EXPECT_TRUE(controller.check_running());
    open->store(true);

    EXPECT_EQ(errors.count(), 0);
    const fs::path installer = updates_dir() / VERSION / ("TovaneSetup-" + VERSION + ".exe");
    EXPECT_EQ(ready[0][0].value<UpdateManifest>(), manifest_);
    EXPECT_EQ(fs::path(ready[0][1].toString().toStdString()), installer);
    EXPECT_EQ(test::read_file(installer), installer_);
    ASSERT_GE(progress.count(), 1);
    // A progress report holds the bytes received so far and the total. The total must be the full
    // size in every report, while the received count reaches it in the last one.
    for (const auto& report : progress) {
        EXPECT_EQ(report[1].toLongLong(), static_cast<qint64>(installer_.size()));
    }
    EXPECT_EQ(progress.last()[0].toLongLong(), static_cast<qint64>(installer_.size()));
    EXPECT_EQ(site_.request_count(DOWNLOAD_PATH), 1);
    // Both workers and threads go away once they are done.
    ASSERT_TRUE(wait_until([&] { return !controller.check_running() && !controller.download_running(); }));
    ASSERT_TRUE(wait_until([&] { return controller.findChildren<QThread*>().isEmpty(); }));
}

TEST_F(UpdateControllerTest, ACancelledDownloadReportsOnlyTheCancellation) {
    site_.on(DOWNLOAD_PATH, testing::trickle(installer_, &site_));
    UpdateController controller("1.4.9");
    QSignalSpy progress(&controller, &UpdateController::download_progress);
    QSignalSpy cancelled(&controller, &UpdateController::download_cancelled);
    QSignalSpy errors(&controller, &UpdateController::operation_error);
    QSignalSpy ready(&controller, &UpdateController::download_ready);

    ASSERT_TRUE(controller.download(manifest_));
    // Cancelling waits for a first report, so it hits a transfer under way. The look at
    // progress.last() below also needs at least one entry.
    ASSERT_TRUE(wait_until([&] { return progress.count() > 0; }));
    controller.cancel_download();
    ASSERT_TRUE(wait_until([&] { return !controller.download_running(); }));

    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(ready.count(), 0);
    EXPECT_LT(progress.last()[0].toLongLong(), static_cast<qint64>(installer_.size()));
    // The version directory stays but the partial file is gone. fs::is_empty throws for a missing
    // path, so this line also requires the directory to exist.
    EXPECT_TRUE(fs::is_empty(updates_dir() / VERSION));
}

TEST_F(UpdateControllerTest, AFailedDownloadIsShownToTheUser) {
    // Same length as the announced installer but generated from seed 5 instead of 1. The size
    // matches, so only the digest can give the file away.
    site_.serve(DOWNLOAD_PATH, installer_bytes(installer_.size(), 5));
    UpdateController controller("1.4.9");
    QSignalSpy errors(&controller, &UpdateController::operation_error);
    ASSERT_TRUE(controller.download(manifest_));
    ASSERT_TRUE(wait_until([&] { return errors.count() == 1; }));
    EXPECT_EQ(errors[0][0].toString().toStdString(), "UPDATE_HASH_MISMATCH");
    EXPECT_EQ(errors[0][1].toString().toStdString(), "Файл обновления не прошёл проверку SHA-256.");
    // A download has no automatic form here, so its errors carry the flag that a manual check
    // carries.
    EXPECT_TRUE(errors[0][2].toBool());
}

TEST_F(UpdateControllerTest, ADownloadFailingOutsideTheTransferStillEnds) {
    // The version directory cannot be made: a file stands where the updates directory belongs.
    UpdateController controller("1.4.9");
    // Done after the controller is built, so its own tidying sees an ordinary path. Whatever
    // directory stands there must go first, or the file could not take its name.
    fs::remove_all(updates_dir());
    test::write_file(updates_dir(), "not a directory");
    QSignalSpy errors(&controller, &UpdateController::operation_error);
    ASSERT_TRUE(controller.download(manifest_));
    ASSERT_TRUE(wait_until([&] { return errors.count() == 1; }));
    EXPECT_EQ(errors[0][0].toString().toStdString(), "UPDATE_DOWNLOAD_FAILED");
    EXPECT_EQ(errors[0][1].toString().toStdString(), "Не удалось скачать обновление.");
    // The running state must end after this kind of error too. If it stayed set, each later
    // download() would be refused as a second one.
    ASSERT_TRUE(wait_until([&] { return !controller.download_running(); }));
}

TEST_F(UpdateControllerTest, CreationTidiesTheUpdatesDirectoryAndSurvivesOneItCannotMake) {
    fs::create_directories(updates_dir() / "1.0.0");
    test::write_file(updates_dir() / "1.0.0" / "TovaneSetup-1.0.0.exe.part", "partial");
    { UpdateController controller("1.4.9"); }
    // The directory held nothing but a partial download, so it goes together with that file.
    EXPECT_FALSE(fs::exists(updates_dir() / "1.0.0"));

    fs::remove_all(updates_dir());
    test::write_file(updates_dir(), "not a directory");
    // The temporary controller is built and destroyed inside the macro, so an exception escaping
    // from the tidying would fail the test here.
    EXPECT_NO_THROW(UpdateController("1.4.9"));
}

// The unique_ptr lets the test choose the moment of destruction, which comes after the first
// progress report and so in the middle of the slow transfer.
TEST_F(UpdateControllerTest, GoingAwayDuringADownloadEndsIt) {
    site_.on(DOWNLOAD_PATH, testing::trickle(installer_, &site_));
    auto controller = std::make_unique<UpdateController>("1.4.9");
    QSignalSpy progress(controller.get(), &UpdateController::download_progress);
    ASSERT_TRUE(controller->download(manifest_));
    ASSERT_TRUE(wait_until([&] { return progress.count() > 0; }));
    // A running QThread destroyed with its owner would abort the process.
    controller.reset();
    // The partial file need not be gone the moment reset() returns; the wait allows up to 10 s for
    // it.
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(updates_dir() / VERSION); }));
}

}  // namespace
}  // namespace bexlor::updates

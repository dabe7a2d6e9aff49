/*
 * Exercises download_update against a local HTTPS site, from the stored installer to each way a
 * transfer can fail. The fixture builds random-looking installer bytes and a manifest that matches
 * them, and each test chooses how the site answers. Failures are compared by UpdateErrorCode, and
 * the disk is then searched for a part file or a final file. Request and byte counters show
 * whether the client asked at all and how early it stopped. Cancellation goes through one atomic
 * flag, set from the progress callback or from a second thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "platform/http_client_testing.h"
#include "platform/unique_fd.h"
#include "test_support.h"
#include "update_site.h"
#include "updates/updater.h"

namespace bexlor::updates {
namespace {

namespace fs = std::filesystem;
using testing::installer_bytes;
using testing::manifest_json;
using testing::UpdateSite;

const std::string DOWNLOAD_PATH = "/download/TovaneSetup-1.2.3.exe";

// Streams `body` without a Content-Length, `piece` bytes at a time, pausing between pieces.
testing::Handler chunked(std::string text, std::size_t piece, std::chrono::milliseconds pause,
                         std::atomic<std::size_t>* sent, const UpdateSite* site) {
    // Shared ownership keeps the text alive for as long as a copy of the handler or of its content
    // provider exists. sent and site are plain pointers and must outlive the transfer.
    auto body = std::make_shared<const std::string>(std::move(text));
    return [=](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [=](std::size_t offset,
                                                                              httplib::DataSink& sink) {
            // done() ends the chunked body properly, so the client sees a complete answer of the
            // wrong length and not a broken connection.
            if (offset >= body->size() || site->stopping()) {
                sink.done();
                return true;
            }
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            // The last piece is whatever remains: 787667 bytes in pieces of 65536 make 12 full
            // pieces and one of 1235.
            const std::size_t length = std::min(piece, body->size() - offset);
            if (!sink.write(body->data() + offset, length)) return false;
            if (sent) *sent += length;
            return true;
        });
    };
}

// An answer that would go on far beyond any installer (bounded here at 600 MiB).
testing::Handler flood(std::atomic<std::size_t>* sent, const UpdateSite* site) {
    // Unlike in chunked, the counter is required here, as it is dereferenced without a check.
    return [=](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [=](std::size_t offset,
                                                                              httplib::DataSink& sink) {
            static const std::string block(262144, 'z');
            // 600 MiB is 2400 blocks of 256 KiB. Returning false breaks the transfer off instead
            // of completing it.
            if (offset >= 600u * 1024 * 1024 || site->stopping()) return false;
            if (!sink.write(block.data(), block.size())) return false;
            *sent += block.size();
            return true;
        });
    };
}

// Holds one matching pair of installer and manifest per test. Members are initialised in the order
// of their declaration: dir_ has to come before updates_ and site_, and installer_ before
// manifest_, which is made from it.
class DownloadUpdate : public ::testing::Test {
protected:
    // 3 * 262144 + 1234 is 787666 bytes: three full chunks and a short one, so the uneven end of a
    // file is covered as well.
    DownloadUpdate() : installer_(installer_bytes(3 * 262144 + 1234)), manifest_(parse_manifest(manifest_json("1.2.3", installer_))) {}

    fs::path download(const DownloadProgress& progress = {},
                      std::chrono::milliseconds timeout = DOWNLOAD_TIMEOUT) {
        // Passing updates_ keeps all files inside the temporary directory.
        return download_update(manifest_, cancel_, progress, timeout, updates_);
    }

    // Gives the error code, or nothing when the download succeeds; the returned path is dropped.
    std::optional<UpdateErrorCode> download_failure(const DownloadProgress& progress = {},
                                                    std::chrono::milliseconds timeout = DOWNLOAD_TIMEOUT) {
        try {
            download(progress, timeout);
        } catch (const UpdateError& error) {
            return error.code();
        }
        return std::nullopt;
    }

    fs::path part_path() const { return installer_paths(manifest_, updates_).first; }
    fs::path final_path() const { return installer_paths(manifest_, updates_).second; }

    // symlink_status does not follow links, so even a dangling link left under either name would
    // be noticed.
    void expect_no_installer_files() const {
        EXPECT_FALSE(fs::exists(fs::symlink_status(part_path())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(final_path())));
    }

    test::TempDir dir_;
    // Only the path is set; the directory is not created, which lets a test prove that a refused
    // manifest leaves the disk untouched.
    fs::path updates_ = dir_ / "updates";
    UpdateSite site_{dir_.path()};
    std::string installer_;
    UpdateManifest manifest_;
    // Atomic because a test may set it from another thread while the download is reading it.
    std::atomic<bool> cancel_{false};
};

TEST_F(DownloadUpdate, InstallerPathsLieInTheVersionDirectory) {
    const auto [part, final_file] = installer_paths(manifest_, updates_);
    EXPECT_EQ(final_file, updates_ / "1.2.3" / "TovaneSetup-1.2.3.exe");
    EXPECT_EQ(part, updates_ / "1.2.3" / "TovaneSetup-1.2.3.exe.part");
}

TEST_F(DownloadUpdate, StoresTheVerifiedInstallerAndReportsProgressPerChunk) {
    site_.serve(DOWNLOAD_PATH, installer_);
    struct Report {
        std::uint64_t done, total;
        double speed;
    };
    std::vector<Report> reports;
    const fs::path path = download([&](std::uint64_t done, std::uint64_t total, double speed) {
        reports.push_back({done, total, speed});
    });

    EXPECT_EQ(path, final_path());
    EXPECT_EQ(test::read_file(path), installer_);
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_EQ(site_.last_header(DOWNLOAD_PATH, "User-Agent"), "Tovane-Updater/1");

    // One report per 262144 bytes and one for the rest: 262144, 524288, 786432 and 787666. The
    // minimum below caps the fourth value, which would otherwise be 1048576.
    ASSERT_EQ(reports.size(), 4u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].done, std::min<std::uint64_t>((i + 1) * 262144, installer_.size()));
        EXPECT_EQ(reports[i].total, installer_.size());
        EXPECT_GT(reports[i].speed, 0.0);
    }
}

TEST_F(DownloadUpdate, ReturnsAVerifiedInstallerWithoutARequest) {
    site_.serve(DOWNLOAD_PATH, installer_);
    download();
    // Fixes the count after the first download, so the same count after the second shows that the
    // stored file was used.
    ASSERT_EQ(site_.request_count(DOWNLOAD_PATH), 1);
    EXPECT_EQ(download(), final_path());
    EXPECT_EQ(site_.request_count(DOWNLOAD_PATH), 1);
}

TEST_F(DownloadUpdate, ReplacesADamagedInstallerAndALeftoverPart) {
    site_.serve(DOWNLOAD_PATH, installer_);
    fs::create_directories(final_path().parent_path());
    // Same length but other bytes, so a look at the size would accept it and only the digest gives
    // it away.
    test::write_file(final_path(), installer_bytes(installer_.size(), 7));
    test::write_file(part_path(), "leftover");
    EXPECT_EQ(download(), final_path());
    EXPECT_EQ(test::read_file(final_path()), installer_);
    EXPECT_FALSE(fs::exists(part_path()));
    // One request means that the damaged file was not returned as it was and that a single
    // transfer replaced it.
    EXPECT_EQ(site_.request_count(DOWNLOAD_PATH), 1);
}

TEST_F(DownloadUpdate, LeavesNoFileBehindAfterAFailure) {
    // One byte too many, one too few, and the right length with other content; the last gets past
    // the size check and has to fail on the digest.
    std::string longer = installer_ + "x";
    std::string shorter = installer_.substr(0, installer_.size() - 1);
    std::string other = installer_bytes(installer_.size(), 9);
    std::atomic<std::size_t> flood_sent{0};
    struct Case {
        const char* name;
        testing::Handler handler;
        UpdateErrorCode expected;
    };
    // The size is tested both with an announced Content-Length and with chunked answers, where the
    // client can only count what arrives.
    const std::vector<Case> cases{
        {"redirect", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/download/mirror.exe"); },
         UpdateErrorCode::DownloadFailed},
        {"not found", [](const httplib::Request&, httplib::Response& r) { r.status = 404; },
         UpdateErrorCode::DownloadFailed},
        {"server error", [&](const httplib::Request&, httplib::Response& r) {
             // The body is the correct installer, so the status alone must cause the failure.
             r.status = 500;
             r.set_content(installer_, "application/octet-stream");
         },
         UpdateErrorCode::DownloadFailed},
        {"Content-Length of another size",
         [&](const httplib::Request&, httplib::Response& r) { r.set_content(longer, "application/octet-stream"); },
         UpdateErrorCode::SizeMismatch},
        {"one byte more, no Content-Length", chunked(longer, 65536, {}, nullptr, &site_),
         UpdateErrorCode::SizeMismatch},
        {"one byte less, no Content-Length", chunked(shorter, 65536, {}, nullptr, &site_),
         UpdateErrorCode::SizeMismatch},
        {"wrong digest", [&](const httplib::Request&, httplib::Response& r) { r.set_content(other, "application/octet-stream"); },
         UpdateErrorCode::HashMismatch},
        {"600 MiB answer", flood(&flood_sent, &site_),
         UpdateErrorCode::SizeMismatch},
    };
    // A valid installer at the redirect target would make the download succeed if the redirect
    // were followed.
    site_.serve("/download/mirror.exe", installer_);
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        site_.on(DOWNLOAD_PATH, test_case.handler);
        EXPECT_EQ(download_failure(), test_case.expected);
        // This also protects the next case, since an installer left behind would be returned
        // without any request.
        expect_no_installer_files();
    }
    EXPECT_EQ(site_.request_count("/download/mirror.exe"), 0);
    // The client must give up during the transfer; 32 MiB leaves room for buffering and is still
    // far below the 600 MiB on offer.
    EXPECT_LT(flood_sent.load(), 32u * 1024 * 1024);
}

TEST_F(DownloadUpdate, CancelsBetweenChunksOfASlowTransfer) {
    std::atomic<std::size_t> sent{0};
    // The installer makes 49 pieces of at most 16384 bytes with 10 ms before each. The first
    // report needs 16 of them, so most of the transfer is still to come when the flag is set.
    site_.on(DOWNLOAD_PATH, chunked(installer_, 16384, std::chrono::milliseconds(10), &sent, &site_));
    int calls = 0;
    EXPECT_EQ(download_failure([&](std::uint64_t, std::uint64_t, double) {
                  ++calls;
                  cancel_ = true;
              }),
              UpdateErrorCode::DownloadCancelled);
    // A second call would mean that another chunk was processed after the cancellation.
    EXPECT_EQ(calls, 1);
    EXPECT_LT(sent.load(), installer_.size());
    expect_no_installer_files();
}

TEST_F(DownloadUpdate, CancelsWhileTheServerIsSilent) {
    site_.on(DOWNLOAD_PATH, [this](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset,
                                                                                 httplib::DataSink& sink) {
            // 1000 bytes are less than one chunk, so the transfer is under way but the client then
            // waits for data that does not come.
            if (offset == 0) return sink.write(installer_.data(), 1000);
            // Stays silent for up to 10 seconds, but stops as soon as the client has gone or the
            // site shuts down.
            for (int i = 0; i < 500 && !site_.stopping() && sink.is_writable(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
        });
    });
    // Sets the flag from outside, as no progress report can be relied on during the silence. The
    // thread uses the fixture and is therefore joined before the test ends.
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel_ = true;
    });
    EXPECT_EQ(download_failure(), UpdateErrorCode::DownloadCancelled);
    canceller.join();
    expect_no_installer_files();
}

TEST_F(DownloadUpdate, GivesUpWhenNoDataArriveWithinTheTimeOut) {
    site_.on(DOWNLOAD_PATH, [this](const httplib::Request&, httplib::Response& response) {
        // Up to 5 seconds of silence, ten times the time-out, before a correct answer that comes
        // too late.
        for (int i = 0; i < 250 && !site_.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        response.set_content(installer_, "application/octet-stream");
    });
    EXPECT_EQ(download_failure({}, std::chrono::milliseconds(500)), UpdateErrorCode::DownloadFailed);
    expect_no_installer_files();
}

TEST_F(DownloadUpdate, RefusesAManifestThatBreaksTheRulesBeforeTouchingTheDisk) {
    // File name and address are built to agree with the bad version, so the mismatch between
    // fields is not what gets the manifest refused.
    UpdateManifest escaping = manifest_;
    escaping.version = "1.0.0/../../x";
    escaping.filename = "TovaneSetup-1.0.0/../../x.exe";
    escaping.download_url = "https://" + std::string(build::UPDATE_HOST) + "/download/" + escaping.filename;
    try {
        download_update(escaping, cancel_, {}, DOWNLOAD_TIMEOUT, updates_);
        FAIL() << "no failure";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), UpdateErrorCode::ManifestInvalid);
    }
    // The directory was never created, so the manifest is checked before any file work. Joined to
    // updates_, the version 1.0.0/../../x would lead to x beside it, which is why that path is
    // checked too.
    EXPECT_FALSE(fs::exists(updates_));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_EQ(site_.request_count("/download/" + escaping.filename), 0);
}

TEST_F(DownloadUpdate, GivesUpOnAHostThatAcceptsButNeverAnswers) {
    // A listener that completes TCP connections and then says nothing, not even TLS.
    const platform::UniqueFd owned_listener(::socket(AF_INET, SOCK_STREAM, 0));
    const int listener = owned_listener.get();
    ASSERT_GE(listener, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back for the
    // routing below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing calls accept: the system completes connections from the backlog, so connecting
    // succeeds and the client is left waiting in the TLS handshake.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Takes the place of the route to the fixture's site, so the update host now leads to the
    // silent listener.
    platform::testing::set_http_test_routing(
        {{std::string(build::UPDATE_HOST) + ":443:127.0.0.1:" + std::to_string(ntohs(address.sin_port))}, {}});

    EXPECT_EQ(download_failure({}, std::chrono::milliseconds(500)), UpdateErrorCode::DownloadFailed);
    expect_no_installer_files();
}

TEST_F(DownloadUpdate, RefusesAVersionDirectoryThatLeadsElsewhere) {
    site_.serve(DOWNLOAD_PATH, installer_);
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(updates_);
    // The link has the name of the version directory, so writing through it would put the
    // installer outside updates_.
    fs::create_directory_symlink(outside, updates_ / "1.2.3");
    EXPECT_EQ(download_failure(), UpdateErrorCode::DownloadFailed);
    EXPECT_TRUE(fs::is_empty(outside));
    // The link is refused before the transfer starts, although the site has a valid installer
    // ready.
    EXPECT_EQ(site_.request_count(DOWNLOAD_PATH), 0);
}

}  // namespace
}  // namespace bexlor::updates

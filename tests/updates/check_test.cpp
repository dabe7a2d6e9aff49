/*
 * Runs check_for_update against a local HTTPS site and checks which manifests it accepts and which
 * error code each failure gives. Most tests set the answer for the manifest path, call the check
 * and compare the result or the UpdateError code. ManifestInvalid stands for content that was
 * received but is unusable, CheckFailed for a transfer that did not succeed. The last two tests
 * set the HTTP routing themselves, to reach an untrusted site and a port where nothing listens.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "build_settings.h"
#include "platform/http_client_testing.h"
#include "test_support.h"
#include "update_site.h"
#include "updates/updater.h"

namespace bexlor::updates {
namespace {

using testing::manifest_json;
using testing::UpdateSite;

const std::string MANIFEST_PATH = "/download/latest.json";

class CheckForUpdate : public ::testing::Test {
protected:
    // Gives the error code, or nothing when the check succeeds. Other exception types pass through
    // and fail the test.
    std::optional<UpdateErrorCode> check_failure(std::string_view current = "1.0.0") {
        try {
            check_for_update(current);
        } catch (const UpdateError& error) {
            return error.code();
        }
        return std::nullopt;
    }

    void serve_manifest(const nlohmann::ordered_json& manifest) {
        site_.serve(MANIFEST_PATH, manifest.dump(2), "application/json");
    }

    // Declared before site_, which is built from this path and is destroyed first.
    test::TempDir dir_;
    UpdateSite site_{dir_.path()};
};

TEST_F(CheckForUpdate, ComparesTheOfferedVersionWithTheRunningOne) {
    // The parts must be compared as numbers: as text, 1.10.0 would sort before 1.9.9 and the
    // update would be missed.
    serve_manifest(manifest_json("1.10.0", 1000, std::string(64, 'a')));
    const UpdateCheck newer = check_for_update("1.9.9");
    EXPECT_TRUE(newer.available);
    EXPECT_EQ(newer.manifest.version, "1.10.0");
    // An equal or older offer is a normal result with available false, not an error.
    EXPECT_FALSE(check_for_update("1.10.0").available);
    EXPECT_FALSE(check_for_update("2.0.0").available);
    EXPECT_EQ(site_.last_header(MANIFEST_PATH, "User-Agent"), "Tovane-Updater/1");
    EXPECT_EQ(site_.last_header(MANIFEST_PATH, "Accept"), "application/json");
}

TEST_F(CheckForUpdate, AcceptsAByteOrderMark) {
    site_.serve(MANIFEST_PATH, "\xEF\xBB\xBF" + manifest_json("1.2.3", 10, std::string(64, 'a')).dump());
    EXPECT_TRUE(check_for_update("1.0.0").available);
}

TEST_F(CheckForUpdate, ReadsOneMebibyteAndRefusesOneByteMore) {
    const std::string manifest = manifest_json("1.2.3", 10, std::string(64, 'a')).dump();
    // Trailing spaces are valid JSON whitespace, so only the size changes. The size must not be
    // below that of the manifest, or the unsigned subtraction wraps.
    const auto padded = [&](std::size_t size) { return manifest + std::string(size - manifest.size(), ' '); };

    // 1048576 is 1024 * 1024 and still accepted; the same manifest with one more space is refused.
    site_.serve(MANIFEST_PATH, padded(1048576));
    EXPECT_EQ(check_failure(), std::nullopt);
    site_.serve(MANIFEST_PATH, padded(1048577));
    EXPECT_EQ(check_failure(), UpdateErrorCode::ManifestInvalid);
}

TEST_F(CheckForUpdate, StopsReadingAnEndlessManifest) {
    // Atomic because the server's thread adds to it while the test reads it.
    std::atomic<std::size_t> sent{0};
    site_.on(MANIFEST_PATH, [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            const std::string block(64 * 1024, ' ');
            // At 64 KiB a block this ends after 1024 blocks, so the test finishes even if the
            // client reads on.
            if (sent >= 64u * 1024 * 1024 || site_.stopping()) return false;  // bounded for safety
            if (!sink.write(block.data(), block.size())) return false;
            sent += block.size();
            return true;
        });
    });
    EXPECT_EQ(check_failure(), UpdateErrorCode::ManifestInvalid);
    // The count includes data still held in socket buffers, so the bound lies well above the 1 MiB
    // limit yet far below the 64 MiB on offer.
    EXPECT_LT(sent.load(), 16u * 1024 * 1024);
}

TEST_F(CheckForUpdate, ReportsBrokenAnswersAsInvalid) {
    // In turn: broken syntax, valid JSON that is not an object, a byte that is not valid UTF-8,
    // and an empty body.
    for (const std::string& body : {std::string("{not json"), std::string("[]"),
                                   std::string("{\"version\": \"1.2.3\xFF\"}"), std::string()}) {
        site_.serve(MANIFEST_PATH, body);
        EXPECT_EQ(check_failure(), UpdateErrorCode::ManifestInvalid) << body;
    }
    // Everything but the version stays valid, so the path characters in it are the reason for the
    // refusal.
    auto traversal = manifest_json("1.2.3", 10, std::string(64, 'a'));
    traversal["version"] = "1.0.0/../../x";
    serve_manifest(traversal);
    EXPECT_EQ(check_failure(), UpdateErrorCode::ManifestInvalid);
}

TEST_F(CheckForUpdate, RefusesRedirectsAndErrorStatuses) {
    serve_manifest(manifest_json("1.2.3", 10, std::string(64, 'a')));
    site_.on(MANIFEST_PATH, [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/download/other.json");
    });
    // The target holds a good manifest, so following the redirect would succeed; the count of 0
    // confirms that it was never requested.
    site_.serve("/download/other.json", manifest_json("1.2.3", 10, std::string(64, 'a')).dump());
    EXPECT_EQ(check_failure(), UpdateErrorCode::CheckFailed);
    EXPECT_EQ(site_.request_count("/download/other.json"), 0);

    for (const int status : {404, 500, 503}) {
        site_.on(MANIFEST_PATH, [status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content("{}", "application/json");
        });
        // CheckFailed rather than ManifestInvalid: the status decides before the body is judged.
        EXPECT_EQ(check_failure(), UpdateErrorCode::CheckFailed) << status;
    }
}

TEST_F(CheckForUpdate, FailsOnATimeOut) {
    site_.on(MANIFEST_PATH, [this](const httplib::Request&, httplib::Response& response) {
        // Delays the answer for up to 2 seconds, well past the 300 ms allowed, but ends early when
        // the site shuts down.
        for (int i = 0; i < 100 && !site_.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        response.set_content("{}", "application/json");
    });
    try {
        check_for_update("1.0.0", std::chrono::milliseconds(300));
        FAIL() << "no failure";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), UpdateErrorCode::CheckFailed);
    }
}

TEST(CheckForUpdateTls, RefusesASiteWithAnUntrustedCertificate) {
    test::TempDir dir;
    UpdateSite site(dir.path());
    site.serve(MANIFEST_PATH, manifest_json("1.2.3", 10, std::string(64, 'a')).dump());
    // Same routing, but the test CA is not trusted.
    platform::testing::set_http_test_routing(
        {{std::string(build::UPDATE_HOST) + ":443:127.0.0.1:" + std::to_string(site.port())}, {}});
    try {
        check_for_update("1.0.0");
        FAIL() << "no failure";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), UpdateErrorCode::CheckFailed);
    }
    // The TLS handshake fails first, so no HTTP request reaches the site.
    EXPECT_EQ(site.request_count(MANIFEST_PATH), 0);
}

TEST(CheckForUpdateNetwork, FailsWhenNothingListens) {
    platform::testing::set_http_test_routing(
        {{std::string(build::UPDATE_HOST) + ":443:127.0.0.1:" + std::to_string(test::free_loopback_port())}, {}});
    try {
        check_for_update("1.0.0");
        FAIL() << "no failure";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), UpdateErrorCode::CheckFailed);
    }
    // No UpdateSite exists in this test, so it clears the routing itself; otherwise the dead port
    // would stay in force for later tests.
    platform::testing::set_http_test_routing({});
}

}  // namespace
}  // namespace bexlor::updates

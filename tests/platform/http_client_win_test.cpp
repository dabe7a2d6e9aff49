// The HTTPS client as the Windows program has it (libcurl on the system's TLS), against an HTTPS
// server on the host's loopback (tests/platform/https_peer_wine.sh) with a CA made for the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../winshell/win_test_support.h"
#include "platform/http_client.h"
#include "platform/http_client_testing.h"

namespace {

using bexlor::platform::HttpError;
using bexlor::platform::HttpErrorKind;
using bexlor::platform::HttpRequest;
using bexlor::platform::http_perform;
using bexlor::platform::testing::HttpTestRouting;
using bexlor::platform::testing::set_http_test_routing;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class WindowsHttps : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = environment("BEXLOR_TEST_HTTPS_PORT");
        ca_ = environment("BEXLOR_TEST_CA");
        ASSERT_FALSE(port_.empty()) << "run through https_peer_wine.sh";
    }
    void TearDown() override { set_http_test_routing({}); }

    static HttpRequest get(const std::string& url) {
        HttpRequest request;
        request.url = url;
        request.timeout = std::chrono::seconds(20);
        return request;
    }

    std::string port_, ca_;
};

TEST_F(WindowsHttps, TrustsTheGivenCaAndReachesARoutedHostName) {
    set_http_test_routing(HttpTestRouting{{}, ca_});
    EXPECT_EQ(http_perform(get("https://localhost:" + port_ + "/")).status, 200);

    // A production name sent to the local server, as the update and account tests do.
    set_http_test_routing(HttpTestRouting{{"update.test:443:127.0.0.1:" + port_}, ca_});
    EXPECT_EQ(http_perform(get("https://update.test/")).status, 200);
}

TEST_F(WindowsHttps, RefusesACertificateItCannotVerify) {
    // The system store does not know the run's CA. Without a CA file the system's TLS checks the
    // chain itself, which Wine's does not do; curl's own check (with a CA file) runs everywhere.
    if (!bexlor::wintest::running_under_wine()) {
        try {
            http_perform(get("https://localhost:" + port_ + "/"));
            ADD_FAILURE() << "an unknown CA was trusted";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), HttpErrorKind::Tls) << error.what();
        }
    }
    // The right CA, but a name the certificate does not carry.
    set_http_test_routing(HttpTestRouting{{"other.test:443:127.0.0.1:" + port_}, ca_});
    try {
        http_perform(get("https://other.test/"));
        ADD_FAILURE() << "a certificate for another name was accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::Tls) << error.what();
    }
}

}  // namespace

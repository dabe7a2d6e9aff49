// The store on Windows: a proxy password at rest is a DPAPI blob under the build's entropy that
// the system itself opens, and a blob the system sealed loads through the store.
#include "profiles/storage.h"

#include "build_settings.h"
#include "system_dpapi.h"
#include "platform/base64.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace bexlor::profiles {
namespace {

using Json = nlohmann::ordered_json;
using test::StoreTest;
namespace dpapi = bexlor::test::dpapi;

TEST_F(StoreTest, WindowsPasswordAtRestIsADpapiBlobOfTheBuildEntropy) {
    const RecordList proxies = {
        Json{{"id", "x"}, {"config", {{"server", "http://h:1"}, {"username", "u"}, {"password", "Пароль-Win-1"}}}}};
    store().save_proxies(proxies);
    const std::string stored = Json::parse(read("proxies.json"))[0]["config"]["password"];
    ASSERT_EQ(stored.substr(0, 4), "dp1:");
    const auto blob = platform::base64_decode(std::string_view(stored).substr(4));
    ASSERT_TRUE(blob);
    EXPECT_EQ(dpapi::unprotect(*blob, build::DATA_PROTECTION_ENTROPY), "Пароль-Win-1");
    EXPECT_EQ(dpapi::unprotect(*blob, "another entropy"), std::nullopt);
    EXPECT_EQ(store().load_proxies(), proxies);
}

TEST_F(StoreTest, WindowsPasswordSealedByTheSystemLoadsPlainAndIsKeptAsStored) {
    const std::string sealed =
        "dp1:" + platform::base64_encode(dpapi::protect("sealed-by-dpapi", build::DATA_PROTECTION_ENTROPY));
    write("profiles.json",
          R"([{"id": "p", "proxy": {"server": "socks5://h:2", "username": "u", "password": ")" + sealed + R"("}}])");
    const RecordList profiles = store().load_profiles();
    ASSERT_EQ(profiles.size(), 1U);
    EXPECT_EQ(profiles[0]["proxy"]["password"], "sealed-by-dpapi");
    store().save_profiles(profiles);
    EXPECT_EQ(Json::parse(read("profiles.json"))[0]["proxy"]["password"], sealed);
}

}  // namespace
}  // namespace bexlor::profiles

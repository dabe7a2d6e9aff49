#include "profiles/profile_book.h"

#include "profiles/profile_identity.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace bexlor::profiles {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

/// Stands in for the painter; fails every drawing while `fail` is set.
class StubRenderer final : public IconRenderer {
public:
    bool fail = false;
    std::string render_png(int size, std::string_view, std::string_view) const override {
        if (fail) throw IconError("Не удалось сгенерировать PNG для иконки.");
        return "png" + std::to_string(size);
    }
};

class ProfileBookTest : public test::StoreTest {
protected:
    ProfileBook open() { return ProfileBook(std::move(store_), renderer_); }
    static Json dialog_result(const std::string& name, const Json& config, const char* type) {
        return Json{{"name", name}, {"folder_id", ""}, {"proxy", config}, {"proxy_type", type},
                    {"last_external_ip", "198.51.100.7"}, {"last_proxy_latency_ms", 140}};
    }

    StubRenderer renderer_;
};

// New profiles, edits and legacy copies all find or make their proxy record by one rule.
TEST_F(ProfileBookTest, ProfilesShareOneProxyRecordPerConfigWhoseKindFollowsTheScheme) {
    const Json socks = {{"server", "socks5://10.0.0.1:1080"}, {"username", "u"}, {"password", "p"}};
    write("profiles.json", Json::array({{{"id", "legacy"}, {"name", "Old"}, {"proxy", socks}}}).dump());
    ProfileBook book = open();

    // A result whose kind disagrees with its scheme still makes a SOCKS5 record.
    const std::string first = book.create_profile(dialog_result("Первый", socks, "HTTP"));
    ASSERT_EQ(book.proxies().size(), 1U);
    const Record made = book.proxies()[0];
    EXPECT_EQ(made["name"], "Прокси 1");
    EXPECT_EQ(made["proxy_type"], "SOCKS5");
    EXPECT_EQ(made["last_external_ip"], "198.51.100.7");
    EXPECT_EQ(made["last_latency_ms"], 140);
    EXPECT_EQ(made["updated_at"], now_);
    EXPECT_EQ(book.profile(first)->at("proxy_id"), made["id"]);
    EXPECT_EQ(book.profile(first)->at("created_at"), now_);

    const std::string second = book.create_profile(dialog_result("Второй", socks, "SOCKS5"));
    Json other_password = socks;
    other_password["password"] = "q";
    book.edit_profile(second, dialog_result("Второй", other_password, "SOCKS5"));
    book.normalize();  // the legacy copy links to the record its config equals

    ASSERT_EQ(book.proxies().size(), 2U);
    EXPECT_EQ(book.proxies()[1]["name"], "Прокси 2");
    EXPECT_EQ(book.profile(second)->at("proxy_id"), book.proxies()[1]["id"]);
    EXPECT_EQ(book.profile("legacy")->at("proxy_id"), made["id"]);
    EXPECT_EQ(book.profile("legacy")->at("proxy_type"), "SOCKS5");
    book.flush();
    EXPECT_EQ(Json::parse(read("proxies.json")).size(), 2U);
}

// A saved proxy chosen in the dialog is the one used, not the first record with its line.
TEST_F(ProfileBookTest, AChosenSavedProxyIsUsedEvenWhenAnEarlierRecordHasTheSameLine) {
    const Json config = {{"server", "http://10.0.0.9:3128"}, {"username", "u"}, {"password", "p"}};
    const auto proxy_record = [&](const char* id) {
        return Json{{"id", id}, {"name", id}, {"proxy_type", "HTTP"}, {"config", config}};
    };
    write("proxies.json", Json::array({proxy_record("first"), proxy_record("chosen")}).dump());
    ProfileBook book = open();

    Json chosen = dialog_result("Выбранный", config, "HTTP");
    chosen["proxy_id"] = "chosen";
    const std::string id = book.create_profile(chosen);
    EXPECT_EQ(book.profile(id)->at("proxy_id"), "chosen");

    // A typed line, or a choice whose record is gone, finds the first record as before.
    book.edit_profile(id, dialog_result("Выбранный", config, "HTTP"));
    EXPECT_EQ(book.profile(id)->at("proxy_id"), "first");
    chosen["proxy_id"] = "deleted";
    book.edit_profile(id, chosen);
    EXPECT_EQ(book.profile(id)->at("proxy_id"), "first");
    chosen["proxy_id"] = "chosen";
    book.edit_profile(id, chosen);
    EXPECT_EQ(book.profile(id)->at("proxy_id"), "chosen");
    EXPECT_EQ(book.proxies().size(), 2U) << "no record was made";
}

TEST_F(ProfileBookTest, AProfileWhoseIconCannotBeDrawnLeavesNothingBehind) {
    ProfileBook book = open();
    renderer_.fail = true;
    EXPECT_THROW(book.create_profile(dialog_result("Новый", {{"server", "http://10.0.0.2:3128"}}, "HTTP")),
                 ProfileIconError);
    EXPECT_TRUE(book.profiles().empty());
    EXPECT_TRUE(book.proxies().empty());
    EXPECT_EQ(read("profiles.json"), "[]");
    EXPECT_EQ(read("proxies.json"), "[]");
    EXPECT_TRUE(fs::is_empty(account_dir() / "profiles"));
}

}  // namespace
}  // namespace bexlor::profiles

#include "profiles/list_saver.h"

#include "store_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace bexlor::profiles {
namespace {

using Json = nlohmann::ordered_json;

RecordList named(int count) {
    RecordList records;
    for (int i = 0; i < count; ++i) records.push_back(Json{{"id", "p" + std::to_string(i)}});
    return records;
}

class ListSaverTest : public test::StoreTest {
protected:
    ListSaverTest() { store().ensure_storage(); }
};

TEST_F(ListSaverTest, EachListEndsWithItsNewestContentAndNothingIsLostWhenTheSaverGoes) {
    {
        ListSaver saver(store());
        for (int count = 1; count <= 50; ++count) saver.save(ListKind::Profiles, named(count));
        saver.save(ListKind::Folders, {Json{{"id", "f1"}, {"name", "Работа"}}});
        saver.flush();
        EXPECT_EQ(Json::parse(read("profiles.json")).size(), 50U);
        EXPECT_EQ(Json::parse(read("folders.json"))[0]["name"], "Работа");
        EXPECT_EQ(Json::parse(read("proxies.json")), Json::array());

        saver.save(ListKind::Profiles, named(3));  // still waiting when the saver goes
    }
    EXPECT_EQ(Json::parse(read("profiles.json")).size(), 3U);
}

TEST_F(ListSaverTest, AFailedWriteIsReportedThenWrittenAgainByFlushOnceTheFileCanBeReplaced) {
    ListSaver saver(store());
    std::mutex mutex;
    std::vector<std::string> reported;
    saver.set_failure_handler([&](const std::string& message) {
        const std::lock_guard lock(mutex);
        reported.push_back(message);
    });
    {
        std::filesystem::remove(account_dir() / "profiles.json");
        const bexlor::test::BlockedPath blocked(account_dir() / "profiles.json");
        saver.save(ListKind::Profiles, named(2));
        EXPECT_ANY_THROW(saver.flush());
        EXPECT_TRUE(bexlor::test::wait_until(
            [&] {
                const std::lock_guard lock(mutex);
                return reported.size() == 1;
            },
            std::chrono::seconds(5)));
    }
    // Nothing new was asked for: the failed content is still owed, and flush writes it.
    saver.flush();
    EXPECT_EQ(Json::parse(read("profiles.json")).size(), 2U);
}

}  // namespace
}  // namespace bexlor::profiles

/*
 * Exercises the profile store through the StoreTest fixture: a test saves record lists or plants
 * raw text in the account directory, then checks the bytes on disk, the lists loaded back, or
 * both. The two views differ for proxy passwords, which are plain in memory but sealed behind a
 * "dp1:" prefix in the files, so a round trip alone would not prove that anything was sealed.
 * Several tests save repeatedly through one store, because the text and sealed values it keeps
 * between saves can only go wrong from the second save on. Steps inside a test therefore build on
 * each other and cannot be reordered freely.
 */
#include "profiles/storage.h"

#include "core/app_logging.h"
#include "build_settings.h"
#include "platform/base64.h"
#include "platform/data_protection.h"
#include "profiles/proxy_password.h"
#include "profiles/proxy_utils.h"
#include "store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace bexlor::profiles {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::StoreTest;

TEST_F(StoreTest, FirstLoadCreatesTheAccountLayout) {
    EXPECT_TRUE(store().load_profiles().empty());
    EXPECT_TRUE(store().load_proxies().empty());
    EXPECT_TRUE(store().load_folders().empty());
    // No save has run, so the directories and the three "[]" files must exist after nothing more
    // than the loads above.
    EXPECT_TRUE(fs::is_directory(account_dir() / "profiles"));
    EXPECT_TRUE(fs::is_directory(account_dir() / "temp"));
    for (const char* file : {"profiles.json", "proxies.json", "folders.json"}) EXPECT_EQ(read(file), "[]") << file;
}

TEST_F(StoreTest, FileFormatKeepsOrderIndentAndCyrillic) {
    // The first two records put "name" and "id" in opposite orders, so a writer that sorted
    // members would fail on one of them. Empty objects and arrays are included because a dump
    // writes them as {} and [] without inner line breaks.
    const RecordList folders = {Json{{"name", "Работа"}, {"id", "f1"}}, Json{{"id", "f2"}, {"name", "a\"b\nc\x01"}},
                                Json::object(), Json{{"id", "f3"}, {"tags", {1, Json::object(), Json::array()}}}};
    store().save_folders(folders);
    Json whole = Json::array();
    for (const Json& folder : folders) whole.push_back(folder);
    EXPECT_EQ(read("folders.json"), whole.dump(2, ' ', false));
    EXPECT_THAT(read("folders.json"), ::testing::HasSubstr("\"name\": \"Работа\""));
    // The closing bracket is the last byte, so the file has no trailing newline.
    EXPECT_EQ(read("folders.json").back(), ']');
    EXPECT_EQ(store().load_folders(), folders);
}

// Saves write the text themselves; it must stay byte for byte what a dump of the array gives.
TEST_F(StoreTest, SavedTextIsTheDumpOfTheArrayForEveryKindOfValue) {
    // Two spellings here matter. The control string passes its length, since it starts with a NUL
    // that would otherwise end it. The invalid UTF-8 literal is split before "b", because b is a
    // hex digit and would be read as part of the \x28 escape.
    const RecordList cases = {
        Json{{"text", "plain ~ ASCII"}, {"empty", ""}, {"cyrillic", "Мой профиль"}, {"emoji", "\xF0\x9F\x98\x80"}},
        Json{{"escapes", "q\" b\\ t\t n\n r\r f\f b\b nul"}, {"control", std::string("\x00\x1F\x7F", 3)}},
        Json{{"quote", "say \"hi\""}, {"backslash", "C:\\dir"}, {"tab", "a\tb"}, {"del", "a\x7F"}},
        Json{{"invalid_utf8", "a\xC3\x28" "b\xFF"}, {"key \"quoted\" ключ", 1}, {"", "empty key"}},
        Json{{"numbers", {0, -1, 42, INT64_MIN, UINT64_MAX, 1.5, -0.0, 1e300, 0.1}}},
        Json{{"flags", {true, false, nullptr}}, {"nested", {{"a", {{"b", Json::array({Json::array({1}), Json::object()})}}}}}},
        Json{{"proxy", {{"password", 7}, {"server", "http://h:1"}}}, {"config", {{"password", "not sealed here"}}}},
        Json{{"proxy", {{"password", ""}, {"x", {{"password", "nested, not a config password"}}}}}},
        Json{{"proxy", "not an object"}},
    };
    Json whole = Json::array();
    for (const Json& record : cases) whole.push_back(record);
    // The replace handler is needed because a strict dump throws on invalid UTF-8. With it, the
    // bytes a C3 28 b FF are written as a, U+FFFD, (, b, U+FFFD.
    const std::string expected = whole.dump(2, ' ', false, Json::error_handler_t::replace);

    store().save_folders(cases);
    EXPECT_EQ(read("folders.json"), expected);
    store().save_profiles(cases);  // no config here has a text password, so nothing is sealed
    EXPECT_EQ(read("profiles.json"), expected);

    // With sealed passwords the text is still the dump of the array as it is on disk.
    RecordList profiles = cases;
    // This password needs escaping and has members on both sides, while the one below is the sole
    // member of its object, so a sealed value is written in both positions.
    profiles[0]["proxy"] = {{"server", "socks5://h:2"}, {"username", "u"}, {"password", "Пароль \"1\""}, {"tail", 1}};
    profiles[2]["proxy"] = {{"password", "second"}};
    store().save_profiles(profiles);
    const std::string text = read("profiles.json");
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Пароль")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("second")));
    // The file cannot be compared with a dump of the list in memory, whose passwords are plain.
    // Parsing the text and dumping it again gives the same bytes only if the text already had the
    // dump's layout.
    EXPECT_EQ(text, Json::parse(text).dump(2, ' ', false));
    // The list in memory still holds the invalid UTF-8 bytes, which the save replaced, so the
    // expected value takes the same route through a replacing dump.
    const Json reread = Json::parse(Json(profiles).dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(Json(store().load_profiles()), reread);
}

// Saves reuse the text of records that did not change; every kind of change must still reach
// the file, including those that compare equal as values but are written differently.
TEST_F(StoreTest, EverySaveWritesTheCurrentList) {
    using Edit = std::function<void(RecordList&)>;
    // The edits are cumulative and rely on positions left by earlier ones. Starting from a, b, c,
    // the insertion gives new, a, b, c; the swap gives b, a, new, c; the removal gives b, new, c.
    // The twin therefore shares the id "b", and the proxy edits change that same first record.
    const std::pair<const char*, Edit> edits[] = {
        {"a text member", [](RecordList& l) { l[1]["name"] = "Другое имя"; }},
        {"an integer becomes the same float", [](RecordList& l) { l[1]["n"] = 1.0; }},
        {"zero becomes negative zero", [](RecordList& l) { l[2]["x"] = -0.0; }},
        {"members swap places", [](RecordList& l) { l[0] = Json{{"name", l[0]["name"]}, {"id", l[0]["id"]}}; }},
        {"a member is added", [](RecordList& l) { l[2]["extra"] = {{"deep", {1, 2}}}; }},
        {"a nested value", [](RecordList& l) { l[2]["extra"]["deep"][1] = 3; }},
        {"a record goes first", [](RecordList& l) { l.insert(l.begin(), Json{{"id", "new"}, {"name", "n"}}); }},
        {"records change places", [](RecordList& l) { std::swap(l[0], l[2]); }},
        {"a record is removed", [](RecordList& l) { l.erase(l.begin() + 1); }},
        {"two records share an id", [](RecordList& l) { l.push_back(Json{{"id", l[0]["id"]}, {"name", "twin"}}); }},
        {"the twin changes", [](RecordList& l) { l.back()["name"] = "twin 2"; }},
        {"records without a text id", [](RecordList& l) { l.push_back(Json{{"name", "no id"}}); l.push_back(Json{{"id", 5}}); }},
        {"the proxy password", [](RecordList& l) { l[0]["proxy"] = {{"server", "http://h:1"}, {"password", "p1"}}; }},
        {"the proxy password again", [](RecordList& l) { l[0]["proxy"]["password"] = "p2"; }},
        {"everything goes", [](RecordList& l) { l.clear(); }},
        {"and comes back", [](RecordList& l) { l.push_back(Json{{"id", "a"}, {"name", "back"}}); }},
    };
    RecordList list = {Json{{"id", "a"}, {"name", "first"}}, Json{{"id", "b"}, {"name", "second"}, {"n", 1}},
                       Json{{"id", "c"}, {"x", 0.0}}};
    // Saving the unedited list first means that even the first edit meets text kept from an
    // earlier save.
    store().save_folders(list);
    store().save_profiles(list);
    for (const auto& [name, edit] : edits) {
        edit(list);
        store().save_folders(list);
        store().save_profiles(list);
        // Only folders.json is compared as text: once the proxy password edits run, profiles.json
        // holds a sealed value that the plain list does not contain. This comparison also catches
        // 0.0 against -0.0, which are equal as values.
        EXPECT_EQ(read("folders.json"), Json(list).dump(2, ' ', false)) << name;
        EXPECT_EQ(store().load_profiles(), list) << name;
        EXPECT_EQ(Json(store().load_folders()).dump(), Json(list).dump()) << name;  // types too: 1 and 1.0 are ==
    }
}

// Every incident keeps its own backup, several in one second included: a later broken file
// never destroys the copy of an earlier one.
TEST_F(StoreTest, BrokenFilesAreSetAsideUnderNamesOfTheirOwnAndReset) {
    // 26,214,400 opening brackets, matched by as many closing ones, make 50 MiB. The text is
    // well-formed JSON, so what is tested is its depth: parsing or destroying it with one call per
    // level would exhaust the stack.
    const std::string nested(50 * 1024 * 1024 / 2, '[');
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"invalid JSON", R"([{"id": "a"},)"},
        {"byte-order mark", "\xEF\xBB\xBF[]"},
        {"invalid UTF-8", "[{\"name\": \"\xC3\x28\"}]"},
        {"50 MB of nested arrays", nested + std::string(nested.size(), ']')},
        {"empty file", ""},
        {"an object, not an array", R"({"id": "x", "config": {"server": "http://h:1"}})"},
        {"a number", "5"},
    };
    // A multiset counts copies, so a backup that was lost or made twice shows up in the final
    // comparison.
    std::multiset<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write("proxies.json", c.text);
        // Moving the file's time back an hour makes it distinguishable from the present, so the
        // later check can tell a kept timestamp from that of a freshly written copy.
        const auto written = fs::last_write_time(account_dir() / "proxies.json") - std::chrono::hours(1);
        fs::last_write_time(account_dir() / "proxies.json", written);
        // Backups from earlier rounds stay in the directory; this snapshot lets their names be
        // removed below, leaving just the new one.
        const auto before = test::broken_backups(account_dir() / "proxies.json");
        EXPECT_TRUE(store().load_proxies().empty());
        EXPECT_EQ(read("proxies.json"), "[]");
        auto after = test::broken_backups(account_dir() / "proxies.json");
        // Fatal on failure, because the lines below dereference the first remaining entry.
        ASSERT_EQ(after.size(), before.size() + 1);
        for (const auto& [name, text] : before) after.erase(name);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 50 MB of brackets.
        EXPECT_TRUE(after.begin()->second == c.text);
        EXPECT_EQ(fs::last_write_time(account_dir() / after.begin()->first), written);
        expected.insert(c.text);
    }
    std::multiset<std::string> kept;
    for (const auto& [name, text] : test::broken_backups(account_dir() / "proxies.json")) kept.insert(text);
    EXPECT_TRUE(kept == expected);
}

TEST_F(StoreTest, NonObjectElementsAreDroppedAndOddMembersKept) {
    // Of the six elements, 5, "x", null and [] are dropped. The two objects stay even though a
    // name is a number and a server is not text.
    write("profiles.json", R"([{"id": "a", "name": 12}, 5, "x", null, [], {"id": "b", "proxy": {"server": 1}}])");
    const RecordList loaded = store().load_profiles();
    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded[0], Json::parse(R"({"id": "a", "name": 12})"));
    EXPECT_EQ(loaded[1], Json::parse(R"({"id": "b", "proxy": {"server": 1}})"));
    store().save_profiles(loaded);
    EXPECT_EQ(store().load_profiles(), loaded);
    // Neither 5 as a proxy nor 7 as a password is text that can be sealed, so both must come back
    // unchanged. The explicit length 4 keeps the NUL inside the name.
    const RecordList odd = {Json{{"id", "c"}, {"proxy", 5}, {"name", std::string("n\0ul", 4)}},
                            Json{{"id", "d"}, {"proxy", {{"password", 7}}}}};
    store().save_profiles(odd);
    EXPECT_EQ(store().load_profiles(), odd);
}

TEST_F(StoreTest, AccountIdentifierRules) {
    const ProfileStore trimmed(root(), "  acc_2-B  ");
    EXPECT_EQ(trimmed.account(), "acc_2-B");
    EXPECT_EQ(trimmed.account_dir(), root() / "account_data" / "acc_2-B");
    // The free function must trim the identifier just as the constructor does, or the two would
    // point at different directories.
    EXPECT_EQ(account_data_dir(root(), " acc_2-B"), trimmed.account_dir());
    // "   " is refused because trimming leaves it empty, and "äcc" because letters outside ASCII
    // are not accepted.
    for (const char* bad : {"a/b", "a.b", "..", "a b", "äcc", "   ", "", "a\\b"}) {
        SCOPED_TRACE(bad);
        try {
            ProfileStore refused(root(), bad);
            // Reached only when the constructor did not throw. The explicit try block is there
            // because the message is compared too, not just the exception type.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Некорректный идентификатор аккаунта.");
        }
        EXPECT_THROW(account_data_dir(root(), bad), std::invalid_argument);
        EXPECT_THROW(open_store(root(), bad), std::invalid_argument);
    }
    // Covers the valid store above as well as the refusals: constructing a store must not create
    // anything on disk.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(StoreTest, ProfileDirectories) {
    // The identifier is trimmed, and asking for the path also creates the directory.
    EXPECT_EQ(store().profile_dir("  abc "), account_dir() / "profiles" / "abc");
    EXPECT_TRUE(fs::is_directory(account_dir() / "profiles" / "abc"));
    for (const char* bad : {"a.b", "a/b", "../x", "", "  "}) {
        SCOPED_TRACE(bad);
        // Deletion must refuse the same identifiers as creation: an empty one would name the
        // "profiles" directory itself, and "../x" a directory beside it.
        const std::function<void(std::string_view)> operations[] = {
            [this](std::string_view id) { store().profile_dir(id); },
            [this](std::string_view id) { store().delete_profile_data(id); }};
        for (const auto& operation : operations) {
            try {
                operation(bad);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "Некорректный идентификатор профиля.");
            }
        }
    }
    // Counts the directory entries: "abc" alone, so no refused identifier left a directory behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(account_dir() / "profiles"), fs::directory_iterator()), 1);

    // A nested file makes the directory non-empty, so deletion has to remove the whole tree.
    bexlor::test::write_file(account_dir() / "profiles" / "abc" / "Default" / "Preferences", "{}");
    store().delete_profile_data("abc");
    EXPECT_FALSE(fs::exists(account_dir() / "profiles" / "abc"));
    EXPECT_NO_THROW(store().delete_profile_data("never-created"));
}

TEST_F(StoreTest, IdentifiersAndCheckDirectories) {
    // A version 4 UUID without dashes: 12 + 1 + 3 + 1 + 15 = 32 lowercase hex digits, with the
    // version digit 4 at position 13 and the variant digit at position 17.
    const std::regex uuid("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        // Both generators feed one set, 50 identifiers each, so a clash between them would also
        // reduce the count.
        const std::string id = i % 2 ? new_id() : new_profile_id();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100U);

    const fs::path check = store().temporary_check_dir();
    EXPECT_EQ(check.parent_path(), account_dir() / "temp");
    EXPECT_TRUE(std::regex_match(check.filename().string(), std::regex("proxy-check-[0-9a-f]{32}")));
    EXPECT_TRUE(fs::is_directory(check));
    // A second call must give a fresh directory, so that two checks do not share one.
    EXPECT_NE(store().temporary_check_dir(), check);
}

TEST_F(StoreTest, EachAccountHasItsOwnFilesAndSaveText) {
    store().save_folders({Json{{"id", "one"}}});
    // The same root and record id but a different record: if kept text were shared between stores
    // by id, the first account's file would gain the name "other".
    ProfileStore other(root(), "account2");
    other.save_folders({Json{{"id", "one"}, {"name", "other"}}});
    store().save_folders({Json{{"id", "one"}}});  // the first store's kept text is its own
    EXPECT_EQ(read("folders.json"), "[\n  {\n    \"id\": \"one\"\n  }\n]");
    EXPECT_EQ(other.load_folders(), (RecordList{Json{{"id", "one"}, {"name", "other"}}}));
}

/// Collects what the store logs.
class CapturingHandler final : public app::LogHandler {
public:
    // Messages in the order they were logged.
    std::vector<std::string> lines;

protected:
    void write_record(const app::LogRecord& record) override { lines.push_back(record.message); }
};

TEST_F(StoreTest, ProxyPasswordsAreProtectedAtRestAndLoadPlain) {
    // The last password merely looks sealed. It is what the user typed, so it must be sealed like
    // the others; stored as it is, it would be taken for a sealed value on the next load.
    const RecordList profiles = {
        Json{{"id", "p1"}, {"proxy", {{"server", "http://h:1"}, {"username", "u"}, {"password", "Profile-Secret-1"}}}},
        Json{{"id", "p2"}, {"proxy", nullptr}},
        Json{{"id", "p3"}, {"proxy", {{"server", "http://h:1"}, {"username", "u"}, {"password", "dp1:AAAA"}}}}};
    const RecordList proxies = {
        Json{{"id", "x1"}, {"config", {{"server", "socks5://h:2"}, {"username", "u"}, {"password", "Proxy-Secret-2"}}}}};
    store().save_profiles(profiles);
    store().save_proxies(proxies);
    for (const char* file : {"profiles.json", "proxies.json"}) {
        const std::string text = read(file);
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Secret")));
        // The closing quote limits the match to the raw password, since real sealed text could
        // begin with the same letters.
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("dp1:AAAA\"")));
        EXPECT_THAT(text, ::testing::HasSubstr("\"password\": \"dp1:"));
    }
    EXPECT_EQ(store().load_profiles(), profiles);
    EXPECT_EQ(store().load_proxies(), proxies);

    // The stored value opens with the system facility itself, not only through a cache.
    const std::string stored = Json::parse(read("proxies.json"))[0]["config"]["password"];
    ASSERT_EQ(stored.substr(0, 4), "dp1:");
    const auto blob = platform::base64_decode(std::string_view(stored).substr(4));
    ASSERT_TRUE(blob);
    EXPECT_EQ(platform::unseal_for_user(*blob, build::DATA_PROTECTION_ENTROPY), "Proxy-Secret-2");

    // Saving again writes the same text: nothing is sealed anew.
    const std::string first = read("profiles.json");
    // The loaded list holds plain passwords, so identical text means the store matched each one to
    // the sealed value it already had.
    store().save_profiles(store().load_profiles());
    EXPECT_EQ(read("profiles.json"), first);
}

// Sealed values are remembered between saves; a changed password must never reuse one.
TEST_F(StoreTest, ChangedPasswordIsSealedAnew) {
    RecordList proxies = {Json{{"id", "x"}, {"config", {{"server", "http://h:1"}, {"username", "u"}, {"password", "first"}}}}};
    std::vector<std::string> stored;
    // The final "first" comes after two other values, so the sealed text from the first round must
    // outlive saves that did not use it.
    for (const char* password : {"first", "second", "", "first"}) {
        proxies[0]["config"]["password"] = password;
        store().save_proxies(proxies);
        stored.push_back(Json::parse(read("proxies.json"))[0]["config"]["password"]);
        EXPECT_EQ(store().load_proxies(), proxies) << password;
    }
    EXPECT_NE(stored[0], stored[1]);
    // An empty password is stored as an empty string, without the prefix.
    EXPECT_EQ(stored[2], "");
    EXPECT_EQ(stored[3], stored[0]);  // the same password keeps its sealed text: nothing changes on disk
}

TEST_F(StoreTest, PlainPasswordsFromOlderFilesAreProtectedAtTheNextSave) {
    // Without the "dp1:" prefix the value is taken as plain text, so files with unsealed passwords
    // still load.
    write("proxies.json", R"([{"id": "x", "config": {"server": "http://h:1", "username": "u", "password": "old-plain"}}])");
    RecordList proxies = store().load_proxies();
    ASSERT_EQ(proxies.size(), 1U);
    EXPECT_EQ(proxies[0]["config"]["password"], "old-plain");
    store().save_proxies(proxies);
    EXPECT_THAT(read("proxies.json"), ::testing::Not(::testing::HasSubstr("old-plain")));
    EXPECT_EQ(store().load_proxies(), proxies);
}

// A password that cannot be opened here (another user's file, a lost key) may open again
// later: it is kept byte for byte through every save until the user types a new one.
TEST_F(StoreTest, PasswordThatCannotBeOpenedIsKeptAsStoredUntilReplaced) {
    // Sealed under other secret material than ours, as in a file copied from another user.
    const std::string foreign = "dp1:" + platform::base64_encode(platform::seal_for_user("pw", "another-program-entropy"));
    const std::string config = R"({"server": "http://h:1", "username": "u", "password": ")" + foreign + R"("})";
    write("proxies.json", R"([{"id": "x", "name": "Прокси 1", "config": )" + config + R"(, "last_latency_ms": 12}])");
    write("profiles.json", R"([{"id": "p", "proxy": )" + config + R"(}])");

    // The handler has to be attached before the loads, because the warnings are logged while
    // loading.
    auto handler = std::make_shared<CapturingHandler>();
    app::get_logger("root").add_handler(handler);
    RecordList proxies = store().load_proxies();
    RecordList profiles = store().load_profiles();
    // Detached before the later saves and loads, so the count below covers just these two loads.
    app::get_logger("root").remove_handlers();

    ASSERT_EQ(proxies.size(), 1U);
    ASSERT_EQ(profiles.size(), 1U);
    EXPECT_TRUE(password_unavailable(proxies[0]["config"]));
    EXPECT_TRUE(password_unavailable(profiles[0]["proxy"]));
    EXPECT_EQ(proxy_to_line(Json{{"proxy", proxies[0]["config"]}}), "http://u@h:1");  // no password to edit
    EXPECT_EQ(proxies[0]["last_latency_ms"], 12);
    // One line for each unreadable password: one from the proxies, one from the profiles.
    ASSERT_EQ(handler->lines.size(), 2U);
    for (const std::string& line : handler->lines) {
        EXPECT_THAT(line, ::testing::StartsWith("proxy_password_unreadable"));
        // Skips the four characters of the prefix and looks for the next twelve, so the log must
        // not carry the stored value even in part.
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(foreign.substr(4, 12))));
    }

    // Other changes are saved; the stored password stays as it was, also for a copy of the config.
    proxies[0]["name"] = "Прокси 2";
    // The copy sits under a new id, so the stored password has to travel with the config itself
    // and not be looked up by record.
    proxies.push_back(Json{{"id", "y"}, {"config", proxies[0]["config"]}});
    profiles[0]["selected"] = true;
    store().save_proxies(proxies);
    store().save_profiles(profiles);
    for (int row : {0, 1}) EXPECT_EQ(Json::parse(read("proxies.json"))[row]["config"]["password"], foreign) << row;
    EXPECT_EQ(Json::parse(read("profiles.json"))[0]["proxy"]["password"], foreign);
    EXPECT_EQ(store().load_proxies(), proxies);

    // A password typed by the user replaces it.
    proxies[0]["config"]["password"] = "new-secret";
    store().save_proxies(proxies);
    const RecordList reloaded = store().load_proxies();
    EXPECT_EQ(reloaded[0]["config"]["password"], "new-secret");
    EXPECT_FALSE(password_unavailable(reloaded[0]["config"]));
    // Replacing the password in the first record must leave the copy in the second with its
    // original sealed text.
    EXPECT_EQ(Json::parse(read("proxies.json"))[1]["config"]["password"], foreign);
}

TEST_F(StoreTest, StaleTemporaryFilesAreClearedOnLoad) {
    store().save_profiles({Json{{"id", "a"}}});
    // Twelve hex digits after the list's name mark a temporary file of the store;
    // "profiles_keep.tmp" below does not fit that pattern and must survive.
    write("profiles_0123456789ab.tmp", "[{\"id\": \"half");
    write("profiles_keep.tmp", "not ours");
    // The one record comes from profiles.json; the half-written temporary file must not be read in
    // its place.
    EXPECT_EQ(store().load_profiles().size(), 1U);
    EXPECT_FALSE(fs::exists(account_dir() / "profiles_0123456789ab.tmp"));
    EXPECT_TRUE(fs::exists(account_dir() / "profiles_keep.tmp"));
}

}  // namespace
}  // namespace bexlor::profiles

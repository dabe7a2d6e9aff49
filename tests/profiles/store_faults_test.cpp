// The store and the vault under the faults a user meets: a lost or exposed key, another
// configuration directory, a seal that fails, a full or read-only disk, a list that is no list.
// For each: what the next start reports, and that the data of before are still on disk.
#include "accounts/token_storage.h"
#include "core/app_paths.h"
#include "platform/data_protection.h"
#include "profiles/proxy_password.h"
#include "profiles/storage.h"
#include "store_fixture.h"

#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

namespace bexlor::profiles {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string CHILD = BEXLOR_STORE_CHILD;

Json config(const char* password) { return {{"server", "socks5://h:1080"}, {"username", "u"}, {"password", password}}; }

/// Every regular file under `dir`, by path relative to it.
std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) found[fs::relative(entry.path(), dir).string()] = bexlor::test::read_file(entry.path());
    }
    return found;
}

/// A small file system of its own, unmounted at the end. Only root may mount one.
class ScratchDisk {
public:
    explicit ScratchDisk(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0) {
            mounted_ = true;
        } else {
            problem_ = std::strerror(errno);
        }
    }
    ~ScratchDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& problem() const { return problem_; }
    bool make_read_only() const {
        return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=256k") == 0;
    }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string problem_;
};

class StoreFaultTest : public test::StoreTest {
protected:
    /// Two proxies and a profile with sealed passwords, and a token in the vault.
    void write_account() {
        store().ensure_storage();
        store().save_proxies({Json{{"id", "x1"}, {"name", "one"}, {"config", config(secret_1_.c_str())}},
                      Json{{"id", "x2"}, {"name", "two"}, {"config", config(secret_2_.c_str())}}});
        store().save_profiles({Json{{"id", "p1"}, {"selected", false}, {"proxy", config(secret_1_.c_str())}}});
        vault().save("acct", "token-1");
        before_ = files_under(temp_.path());
    }

    accounts::ProtectedTokenStore vault() const { return accounts::ProtectedTokenStore(root() / "credentials"); }
    fs::path key_file() const { return temp_ / "config" / "bexlor" / "data-protection.key"; }

    /// The next start of the program, in a process of its own (keys and passwords this process
    /// has seen are remembered here). Returns its report.
    std::string next_start(const char* new_password = nullptr, const fs::path& config_home = {}) {
        const fs::path report = temp_ / "report.txt";
        std::vector<std::string> arguments = {CHILD, "run", "account1", report.string()};
        if (new_password != nullptr) arguments.emplace_back(new_password);
        platform::ProcessOptions options;
        options.extra_environment["BEXLOR_DATA_DIR"] = root().string();
        options.extra_environment["XDG_CONFIG_HOME"] = (config_home.empty() ? temp_ / "config" : config_home).string();
        platform::Process child = platform::Process::start(arguments, options);
        EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
        const std::string text = bexlor::test::read_file(report);
        fs::remove(report);
        return text;
    }

    /// The stored `password` of a record's proxy config in a list file, as text on disk.
    std::string stored(const char* file, std::size_t index) const {
        const Json record = Json::parse(read(file)).at(index);
        return record.at(record.contains("config") ? "config" : "proxy").at("password").get<std::string>();
    }
    std::string stored_before(const char* file, std::size_t index) const {
        const Json record = Json::parse(before_.at("root/account_data/account1/" + std::string(file))).at(index);
        return record.at(record.contains("config") ? "config" : "proxy").at("password").get<std::string>();
    }

    void expect_nothing_changed() const {
        auto now = files_under(temp_.path());
        EXPECT_EQ(now.size(), before_.size());
        for (const auto& [path, text] : before_) EXPECT_TRUE(now[path] == text) << path << " changed";
    }

    /// "proxy x1 password=<first> ..." when both passwords open, the rest of a report after it.
    std::string both_open(const std::string& rest) const {
        return "proxy x1 password=" + secret_1_ + "\nproxy x2 password=" + secret_2_ + "\n" + rest;
    }

    std::map<std::string, std::string> before_;
    // Passwords of this test alone: this process remembers what it sealed, under whichever key.
    const std::string test_name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string secret_1_ = "secret-1-" + test_name_;
    const std::string secret_2_ = "secret-2-" + test_name_;
};

// The key is gone (a new machine, a cleaned configuration): the passwords show as unavailable
// and stay on disk as they were, other changes are saved, and a new password is sealed afresh.
TEST_F(StoreFaultTest, KeyFileRemovedBetweenRuns) {
    write_account();
    fs::remove(key_file());
    EXPECT_EQ(next_start("typed-again"),
              "proxy x1 unavailable\nproxy x2 unavailable\ntoken=\nsaved\nvault_saved\n");
    EXPECT_EQ(Json::parse(read("proxies.json"))[0]["name"], "edited");
    EXPECT_EQ(stored("proxies.json", 0), stored_before("proxies.json", 0));
    EXPECT_EQ(stored("profiles.json", 0), stored_before("profiles.json", 0));
    EXPECT_NE(stored("proxies.json", 1), stored_before("proxies.json", 1));
    EXPECT_EQ(next_start(), "proxy x1 unavailable\nproxy x2 password=typed-again\ntoken=token-2\nsaved\n");
}

// A key that others can read is refused, never replaced: nothing opens, a new password cannot be
// sealed (with a message that says why) and no byte changes; once the mode is fixed all is back.
TEST_F(StoreFaultTest, KeyFileReadableByOthers) {
    write_account();
    fs::permissions(key_file(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    before_ = files_under(temp_.path());
    const std::string report = next_start("typed-3");
    EXPECT_THAT(report, ::testing::StartsWith("proxy x1 unavailable\nproxy x2 unavailable\ntoken=\nsave_error "));
    EXPECT_THAT(report, HasSubstr("доступен другим пользователям"));
    EXPECT_THAT(report, HasSubstr("\nvault_error "));
    expect_nothing_changed();

    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_EQ(next_start(), both_open("token=token-1\nsaved\n"));
}

// Another configuration directory means another key: the old passwords wait unchanged for the
// old one, while what is sealed meanwhile opens only under the new one.
TEST_F(StoreFaultTest, ConfigHomeChanged) {
    write_account();
    const fs::path other = temp_ / "other-config";
    EXPECT_EQ(next_start("typed-4", other), "proxy x1 unavailable\nproxy x2 unavailable\ntoken=\nsaved\nvault_saved\n");
    EXPECT_EQ(stored("proxies.json", 0), stored_before("proxies.json", 0));
    EXPECT_EQ(stored("profiles.json", 0), stored_before("profiles.json", 0));
    EXPECT_EQ(next_start(), "proxy x1 password=" + secret_1_ + "\nproxy x2 unavailable\ntoken=\nsaved\nvault_saved\n");
}

// A seal that fails leaves the file as it was, and the save after it writes the list as it is
// then, also the records that the failed save had already taken up (a new one, a changed one).
TEST_F(StoreFaultTest, SealThatThrowsOnce) {
    RecordList proxies = {Json{{"id", "a"}, {"name", "first"}, {"config", {{"server", "http://h:1"}}}},
                          Json{{"id", "b"}, {"name", "second"}}};
    const std::pair<const char*, std::function<void(RecordList&)>> edits[] = {
        {"a new record first", [](RecordList& l) { l.insert(l.begin(), Json{{"id", "c"}, {"config", config("once-secret-1")}}); }},
        {"a changed record first", [](RecordList& l) { l[0]["config"]["password"] = "once-secret-2"; }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        // A file where the key's folder belongs: sealing fails until it is gone.
        const fs::path home = temp_ / (std::string("blocked-") + name);
        bexlor::test::write_file(home / "bexlor", "not a folder");
        bexlor::test::ScopedEnv config_env("XDG_CONFIG_HOME", home);
        store().save_proxies(proxies);
        const std::string saved = read("proxies.json");

        edit(proxies);
        EXPECT_THROW(store().save_proxies(proxies), platform::DataProtectionError);
        EXPECT_EQ(read("proxies.json"), saved);

        fs::remove(home / "bexlor");
        store().save_proxies(proxies);
        EXPECT_EQ(store().load_proxies(), proxies);
        EXPECT_THAT(read("proxies.json"), ::testing::Not(HasSubstr("once-secret")));
    }
}

// A list that parses but is no array is kept aside before anything is written over it.
TEST_F(StoreFaultTest, ListFileThatIsAnObject) {
    write_account();
    write("proxies.json", "{}");
    EXPECT_EQ(next_start(), "token=token-1\nsaved\n");
    EXPECT_EQ(read("proxies.json"), "[]");
    EXPECT_THAT(test::broken_backups(account_dir() / "proxies.json"), ::testing::ElementsAre(::testing::Pair(::testing::_, "{}")));
}

// A full disk: saves fail with the system's reason and leave every file as it was; a broken list
// is still set aside (a rename needs no space) and the start works again once there is room.
TEST_F(StoreFaultTest, FullDisk) {
    ScratchDisk disk(root());
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system for the data root: " << disk.problem();
    write_account();
    write("folders.json", R"({"id": "not a list"})");
    {
        std::ofstream filler(root() / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1000 && filler.write(block.data(), block.size()); ++i) {
        }
    }
    before_ = files_under(temp_.path());

    try {
        store().save_proxies({Json{{"id", "x3"}, {"name", std::string(8192, 'n')}}});
        ADD_FAILURE() << "saved on a full disk";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
    }
    EXPECT_THROW(store().load_folders(), fs::filesystem_error);
    // The list that is no list has only moved aside; every other file is as it was.
    auto now = files_under(temp_.path());
    const std::string folders = "root/account_data/account1/folders.json";
    const auto backups = test::broken_backups(account_dir() / "folders.json");
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(backups.begin()->second, before_[folders]);
    now.erase("root/account_data/account1/" + backups.begin()->first);
    EXPECT_EQ(now.count(folders), 0U);
    now[folders] = backups.begin()->second;
    EXPECT_TRUE(now == before_) << "a file changed, or a temporary file was left";

    fs::remove(root() / "filler");
    EXPECT_TRUE(store().load_folders().empty());
    EXPECT_EQ(next_start(), both_open("token=token-1\nsaved\n"));
}

// A data root that cannot be written: the lists and passwords still open, saving says why it
// cannot, start-up does not stop at modes it cannot tighten, and no byte changes.
TEST_F(StoreFaultTest, ReadOnlyDataRoot) {
    ScratchDisk disk(root());
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system for the data root: " << disk.problem();
    app::ensure_directories();
    write_account();
    fs::permissions(root(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    ASSERT_TRUE(disk.make_read_only()) << std::strerror(errno);
    before_ = files_under(temp_.path());

    EXPECT_NO_THROW(app::ensure_directories());
    const std::string report = next_start();
    EXPECT_THAT(report, ::testing::StartsWith(both_open("token=token-1\nsave_error ")));
    EXPECT_THAT(report, HasSubstr("Read-only file system"));
    expect_nothing_changed();
}

}  // namespace
}  // namespace bexlor::profiles

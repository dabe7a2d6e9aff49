// A data root of its own, a key file of its own, and the store of one storage account.
#pragma once

#include "profiles/storage.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

namespace bexlor::profiles::test {

/// The backups of broken lists beside `file` (`<stem>.broken-<UTC time>[-n].json`): name, text.
inline std::map<std::string, std::string> broken_backups(const std::filesystem::path& file) {
    // The whole file name has to match: for folders.json, folders.broken-20240102T030405Z.json and
    // the same name with -1 before .json count, while folders.json itself does not.
    const std::regex name(file.stem().string() + R"(\.broken-\d{8}T\d{6}Z(-\d+)?\.json)");
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string n = entry.path().filename().string();
        if (std::regex_match(n, name)) found[n] = bexlor::test::read_file(entry.path());
    }
    return found;
}

class StoreTest : public ::testing::Test {
protected:
    // The lambda reads now_ through this at each call, so a test that changes now_ moves the
    // store's clock without building a new store.
    StoreTest()
        : data_env_("BEXLOR_DATA_DIR", temp_ / "root"),
          config_env_("XDG_CONFIG_HOME", temp_ / "config"),
          store_(std::make_unique<ProfileStore>(root(), "account1", [this] { return now_; })) {}

    ProfileStore& store() { return *store_; }

    std::filesystem::path root() const { return temp_ / "root"; }
    // Repeats the account id given to the store in the constructor; the two must agree, or read
    // and write would miss the store's files.
    std::filesystem::path account_dir() const { return root() / "account_data" / "account1"; }
    std::string read(const std::filesystem::path& relative) const {
        return bexlor::test::read_file(account_dir() / relative);
    }
    void write(const std::filesystem::path& relative, std::string_view text) const {
        // Lets a test plant a file before the store has made the account's directory.
        std::filesystem::create_directories((account_dir() / relative).parent_path());
        bexlor::test::write_file(account_dir() / relative, text);
    }

    // Declaration order matters: temp_ comes first because the initialisers after it build paths
    // from it, and store_ last, so it is destroyed before the clock, variables and directory it
    // was set up with.
    bexlor::test::TempDir temp_;
    bexlor::test::ScopedEnv data_env_;
    bexlor::test::ScopedEnv config_env_;
    std::int64_t now_ = 1700000000;
    std::unique_ptr<ProfileStore> store_;
};

}  // namespace bexlor::profiles::test

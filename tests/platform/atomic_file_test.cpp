/*
 * Checks that files written through a temporary one arrive complete, with the right access and
 * with nothing left beside them. The tests work on real files in a temporary directory and read
 * back content, permission bits and the number of entries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/atomic_file.h"
#include "platform/transient_file.h"
#include "test_support.h"

namespace bexlor::platform {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
    return count;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Drops the file type and the special bits, leaving the nine permission bits.
    return info.st_mode & 0777;
}

TEST(CreateFileAtomically, WritesAMissingFileAndKeepsAnExistingOne) {
    test::TempDir dir;
    const fs::path target = dir / "nested" / "key";

    EXPECT_TRUE(create_file_atomically(target, "first", FileAccess::OwnerOnly));
    // The second call reports false and must leave "first" in place.
    EXPECT_FALSE(create_file_atomically(target, "second", FileAccess::OwnerOnly));

    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(entries(dir / "nested"), 1u) << "no temporary file is left behind";
}

TEST(PrivateFiles, AreOwnerOnlyWhateverTheUmaskOrALeftoverAllow) {
    test::TempDir dir;
    // With an empty mask no permission bit is removed, so 0600 below can come only from the code
    // under test. The mask belongs to the whole process and is put back before the checks.
    const mode_t old_mask = ::umask(0);
    const fs::path leftover = dir / "config.tmp";
    test::write_file(leftover, "stale");
    // A stale temporary file open to everyone sits where the next call writes; its mode must not
    // pass to the result.
    fs::permissions(leftover, fs::perms::all);

    replace_file_atomically(dir / "config.json", "{}", leftover, FileAccess::OwnerOnly);
    create_file_atomically(dir / "key", "k", FileAccess::OwnerOnly);
    replace_file_atomically(dir / "agent.json", "{}", FileAccess::OwnerOnly);
    replace_file_atomically(dir / "shared.json", "{}");
    write_transient_file(dir / "transient.json", "{\"password\": 1}", FileAccess::OwnerOnly);
    ::umask(old_mask);

    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "key"), 0600u);
    EXPECT_EQ(mode_of(dir / "agent.json"), 0600u);
    // No access was asked for here, so the full default shows that the mask really was empty.
    EXPECT_EQ(mode_of(dir / "shared.json"), 0666u);
    EXPECT_EQ(mode_of(dir / "transient.json"), 0600u);
    EXPECT_EQ(test::read_file(dir / "transient.json"), "{\"password\": 1}");
    // The five targets; config.tmp has become config.json.
    EXPECT_EQ(entries(dir.path()), 5u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace bexlor::platform

// The vault on Windows: entries are named from the UTF-8 id as UTF-16 file names, and hold DPAPI
// blobs of the build's entropy, so a file sealed by the system under that name is found.
#include "accounts/token_storage.h"

#include "build_settings.h"
#include "system_dpapi.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace bexlor::accounts {
namespace {

namespace fs = std::filesystem;
namespace dpapi = bexlor::test::dpapi;

TEST(TokenVaultWindows, EntriesAreDpapiFilesNamedInUtf16) {
    bexlor::test::TempDir dir;
    const ProtectedTokenStore vault(dir / "credentials");
    vault.save("иван-1", "token-of-ivan");

    const fs::path file = dir / "credentials" / L"иван1.refresh.dpapi";
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(vault.token_path("иван-1"), file);
    EXPECT_EQ(dpapi::unprotect(bexlor::test::read_file(file), build::DATA_PROTECTION_ENTROPY), "token-of-ivan");
}

TEST(TokenVaultWindows, FileSealedBySystemUnderTheSameNameIsFound) {
    bexlor::test::TempDir dir;
    fs::create_directories(dir / "credentials");
    std::ofstream(dir / "credentials" / L"Ωmega7.refresh.dpapi", std::ios::binary)
        << dpapi::protect("sealed-elsewhere", build::DATA_PROTECTION_ENTROPY);

    const ProtectedTokenStore vault(dir / "credentials");
    EXPECT_EQ(vault.load("Ωmega-7"), "sealed-elsewhere");
    vault.remove("Ωmega_7");
    EXPECT_FALSE(fs::exists(dir / "credentials" / L"Ωmega7.refresh.dpapi"));
}

}  // namespace
}  // namespace bexlor::accounts

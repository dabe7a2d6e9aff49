/*
 * Checks how the environment name, the API address and the program version are read from variables
 * and small text files. Two tables drive most of it: a row gives the raw inputs and the expected
 * result, and the test body recreates those inputs in a temporary folder before calling the
 * reader. Variables belong to the whole process, so they are set before the call and held by
 * scoped objects. The two readers treat bad input differently: a bad address falls back to the
 * built-in one, while a malformed version is refused with an exception.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/app_config.h"
#include "core/app_version.h"
#include "build_settings.h"
#include "test_support.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Compared by address and not by text, so a row has to use this constant itself; another literal
// with the same letters need not match.
constexpr const char* PRODUCTION = "(production)";

// Null and "" are different inputs: null leaves the variable unset or the file absent, "" sets an
// empty variable.
struct ConfigCase {
    const char* name;
    const char* env;       // BEXLOR_ENV; null: unset
    const char* api_url;   // BEXLOR_API_URL; null: unset
    const char* url_file;  // content of api_url.txt; null: no file
    const char* expected_environment;
    const char* expected_url;  // PRODUCTION: the build's production address
};

class ConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTest, ReadsEnvironmentAndAddress) {
    const auto& c = GetParam();
    TempDir tmp;
    // Points the data folder at the temporary one, so that an api_url.txt in the real data folder
    // cannot affect the result.
    ScopedEnv data_env("BEXLOR_DATA_DIR", tmp.path().c_str());
    ScopedEnv env("BEXLOR_ENV", c.env);
    ScopedEnv api("BEXLOR_API_URL", c.api_url);
    if (c.url_file) test::write_file(tmp / "api_url.txt", c.url_file);

    auto config = get_config();

    EXPECT_EQ(config.environment, c.expected_environment);
    std::string expected = c.expected_url == PRODUCTION ? build::PRODUCTION_API_URL : c.expected_url;
    EXPECT_EQ(config.api_url, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ConfigTest,
    ::testing::Values(
        ConfigCase{"defaults", nullptr, nullptr, nullptr, "production", PRODUCTION},
        ConfigCase{"development_capital_and_spaces", "  Development ", nullptr, nullptr, "development", PRODUCTION},
        ConfigCase{"empty_env", "", nullptr, nullptr, "production", PRODUCTION},
        ConfigCase{"spaces_env", "   ", nullptr, nullptr, "production", PRODUCTION},
        ConfigCase{"other_env_lowered", "STAGING", nullptr, nullptr, "staging", PRODUCTION},
        ConfigCase{"trailing_slashes_removed", nullptr, " https://api.example.test// ", nullptr, "production",
                   "https://api.example.test"},
        ConfigCase{"variable_wins_over_file", nullptr, "http://127.0.0.1:8080", "https://file.example.test",
                   "production", "http://127.0.0.1:8080"},
        ConfigCase{"file_when_variable_blank", nullptr, "  ", " https://file.example.test/\n", "production",
                   "https://file.example.test"},
        ConfigCase{"file_with_bom", nullptr, nullptr, "\xEF\xBB\xBFhttps://file.example.test\r\n", "production",
                   "https://file.example.test"},
        ConfigCase{"file_not_utf8", nullptr, nullptr, "https://\xFF\xFE.test", "production", PRODUCTION},
        ConfigCase{"file_blank", nullptr, nullptr, " \n", "production", PRODUCTION},
        ConfigCase{"only_slashes_is_empty", nullptr, "///", nullptr, "production", PRODUCTION}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Config, UnreadableAddressFileCountsAsEmpty) {
    TempDir tmp;
    ScopedEnv data_env("BEXLOR_DATA_DIR", tmp.path().c_str());
    ScopedEnv api("BEXLOR_API_URL", nullptr);
    // A folder named like the file exists but has no text to read, which must not stop the program
    // from starting with the built-in address.
    fs::create_directories(tmp / "api_url.txt");
    EXPECT_EQ(get_config().api_url, build::PRODUCTION_API_URL);
}

struct VersionCase {
    const char* name;
    const char* content;   // null: no file
    const char* expected;  // null: refused
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, ReadsVersionFile) {
    const auto& c = GetParam();
    TempDir tmp;
    auto file = tmp / "VERSION.txt";
    if (c.content) test::write_file(file, c.content);
    if (c.expected) {
        EXPECT_EQ(read_app_version(file), c.expected);
        return;
    }
    // Caught by hand because the message is checked as well as the type.
    try {
        read_app_version(file);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "VERSION.txt must contain a semantic version such as 0.11.0.");
    }
}

// Exactly three numeric parts pass, after a byte-order mark and outer space are removed. An absent
// file gives "0.0.0", but an existing empty one is refused. The mark is a separate literal because
// a hex escape takes in the hex digits that follow it, and "\xBF1" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Contents, VersionTest,
    ::testing::Values(VersionCase{"bom_and_newline", "\xEF\xBB\xBF" "1.4.2\n", "1.4.2"},
                      VersionCase{"surrounding_space", " \t10.20.300 \r\n", "10.20.300"},
                      VersionCase{"missing", nullptr, "0.0.0"},
                      VersionCase{"two_parts", "1.4", nullptr},
                      VersionCase{"prefix", "v1.4.2", nullptr},
                      VersionCase{"four_parts", "1.4.2.0", nullptr},
                      VersionCase{"empty_part", "1..2", nullptr},
                      VersionCase{"suffix", "1.4.2-beta", nullptr},
                      VersionCase{"two_lines", "1.4.2\n1.4.3", nullptr},
                      VersionCase{"empty", "", nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Counts as a missing file, not as a malformed one, so it does not throw.
TEST(Version, DirectoryInPlaceOfTheFileIsTheDevelopmentFallback) {
    TempDir tmp;
    fs::create_directories(tmp / "VERSION.txt");
    EXPECT_EQ(read_app_version(tmp / "VERSION.txt"), "0.0.0");
}

// Compared with the file in the source tree, so a new version number needs no change here.
TEST(Version, ComesFromTheResourceRoot) {
    EXPECT_EQ(get_app_version(), read_app_version(fs::path(BEXLOR_SOURCE_DIR) / "VERSION.txt"));
}

}  // namespace
}  // namespace bexlor::app

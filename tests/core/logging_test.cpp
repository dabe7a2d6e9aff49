#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/app_logging.h"
#include "test_support.h"

using namespace bexlor::app;
namespace fs = std::filesystem;

namespace {

struct RedactionCase {
    const char* input;
    const char* expected;
};

class RedactTextTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactTextTest, BlanksCredentialsOnly) {
    const auto& c = GetParam();
    EXPECT_EQ(redact_text(c.input), c.expected);
    EXPECT_EQ(redact_text(redact_text(c.input)), c.expected) << "redaction must be idempotent";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTextTest,
    ::testing::Values(
        RedactionCase{"Authorization: Bearer abc.def-123", "Authorization: <redacted>"},
        RedactionCase{"authorization=token123, next", "authorization=<redacted>, next"},
        // A header keeps nothing of its value: scheme, credential and any further words.
        RedactionCase{"AUTHORIZATION : Basic dXNlcjpwYXNz", "AUTHORIZATION : <redacted>"},
        RedactionCase{"Proxy-Authorization: Basic dXNlcjpwYXNz\r\nHost: h", "Proxy-Authorization: <redacted>\r\nHost: h"},
        RedactionCase{"password = hunter2 rest", "password = <redacted> rest"},
        RedactionCase{"passwords=hunter2", "passwords=hunter2"},
        RedactionCase{"cookie=a1;b2", "cookie=<redacted>;b2"},
        RedactionCase{"refresh_token:xyz access_token=q", "refresh_token:<redacted> access_token=<redacted>"},
        // Any name ending in password, passwd, token or secret, in = : and JSON forms.
        RedactionCase{"proxy_password=hunter2&user=bob", "proxy_password=<redacted>&user=bob"},
        RedactionCase{"DB_PASSWD: x1 Client-Secret=s2 X-Auth-Token:t3", "DB_PASSWD: <redacted> Client-Secret=<redacted> X-Auth-Token:<redacted>"},
        RedactionCase{R"({"username": "bob", "password": "p\"w d", "n": 1})",
                      R"({"username": "bob", "password": "<redacted>", "n": 1})"},
        RedactionCase{R"({"Proxy_Password":"x","refreshToken" : "y"})",
                      R"({"Proxy_Password":"<redacted>","refreshToken" : "<redacted>"})"},
        RedactionCase{"tokens: 5 secretary=ann", "tokens: 5 secretary=ann"},
        RedactionCase{"sent bearer eyJhbGciOi.x_y~z+/= done", "sent bearer <redacted> done"},
        // User information of any scheme, up to the last "@", whatever the password holds.
        RedactionCase{"upstream socks5://user:p%40ss@10.0.0.1:1080 ok",
                      "upstream socks5://<redacted>@10.0.0.1:1080 ok"},
        RedactionCase{"socks5h://user:p@ss/w@rd@host:1080 next", "socks5h://<redacted>@host:1080 next"},
        RedactionCase{"HTTPS://u:p@host/path", "HTTPS://<redacted>@host/path"},
        RedactionCase{"ftp://user:pass@host", "ftp://<redacted>@host"},
        RedactionCase{"http://user@host:8080", "http://<redacted>@host:8080"},
        RedactionCase{"agent_ready listen=127.0.0.1:5000 upstream=http://h:1",
                      "agent_ready listen=127.0.0.1:5000 upstream=http://h:1"},
        RedactionCase{"Authorization: <redacted>", "Authorization: <redacted>"},
        RedactionCase{"", ""}));

TEST(SensitiveDataFilter, FormatsArgumentsBeforeRedacting) {
    LogRecord record;
    record.message = "proxy_line value=%s port=%s 100%%";
    record.args = {"http://bob:secret@host", "80"};
    SensitiveDataFilter{}.apply(record);
    EXPECT_EQ(record.message, "proxy_line value=http://<redacted>@host port=80 100%");
    EXPECT_TRUE(record.args.empty());
    SensitiveDataFilter{}.apply(record);
    EXPECT_EQ(record.message, "proxy_line value=http://<redacted>@host port=80 100%");
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class RotatingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.set_level(LogLevel::Debug);
    }
    void TearDown() override { root_.remove_handlers(); }

    bexlor::test::TempDir dir_;
    Logger& root_ = get_logger("root");
};

TEST_F(RotatingFileTest, WritesLayoutCreatesParentsAndRedacts) {
    auto path = dir_ / "deep/logs/agent.log";
    root_.add_handler(rotating_file_handler(path));
    get_logger("bexlor").info("agent_ready listen=127.0.0.1:%s upstream=%s", 4242, "socks5://u:pw@h:1");
    try {
        throw std::runtime_error("connect to http://bob:hunter2@proxy failed");
    } catch (...) {
        get_logger("bexlor").exception("agent_failed");
    }
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    std::regex layout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO bexlor agent_ready listen=127\.0\.0\.1:4242 upstream=socks5://<redacted>@h:1)");
    EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
    EXPECT_NE(lines[1].find(" ERROR bexlor agent_failed"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "std::runtime_error: connect to http://<redacted>@proxy failed");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << "a log holds hosts and user names";
}

TEST_F(RotatingFileTest, LevelOfLoggerFiltersRecords) {
    auto path = dir_ / "a.log";
    root_.add_handler(rotating_file_handler(path));
    root_.set_level(LogLevel::Info);
    get_logger("root").debug("hidden");
    get_logger("root").info("shown");
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO root shown"), std::string::npos);
}

TEST_F(RotatingFileTest, RotatesWhenTheLineWouldReachTheLimitAndKeepsSixFiles) {
    auto path = dir_ / "r.log";
    // Every line is 23 (stamp) + 1 + 4 + 1 + 4 + 1 + 10 + 1 = 45 bytes.
    const std::uintmax_t line_size = 45;
    root_.add_handler(rotating_file_handler(path, line_size * 2 + 1, 5));
    auto& log = get_logger("root");
    log.info("line-00001");
    log.info("line-00002");
    EXPECT_EQ(fs::file_size(path), line_size * 2) << "two lines stay below the limit";
    log.info("line-00003");  // 90 + 45 >= 91: rotate first
    EXPECT_EQ(fs::file_size(path), line_size);
    EXPECT_EQ(fs::file_size(dir_ / "r.log.1"), line_size * 2);

    root_.remove_handlers();
    root_.add_handler(rotating_file_handler(path, line_size * 2, 5));
    log.info("line-00004");  // 45 + 45 reaches the limit exactly: rotate
    EXPECT_EQ(fs::file_size(path), line_size);
    // One line per file from here on; the last six lines survive.
    for (int i = 5; i < 30; ++i) log.info("line-%s", 10000 + i);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 6);
    auto oldest = read_lines(dir_ / "r.log.5");
    ASSERT_FALSE(oldest.empty());
    EXPECT_NE(oldest[0].find("line-10024"), std::string::npos) << "oldest content is discarded";
}

TEST_F(RotatingFileTest, OverlongLineIntoEmptyFileIsWrittenWhole) {
    auto path = dir_ / "big.log";
    root_.add_handler(rotating_file_handler(path, 10, 5));
    get_logger("root").info(std::string(100, 'x'));
    EXPECT_FALSE(fs::exists(dir_ / "big.log.1"));
    EXPECT_GT(fs::file_size(path), 100u);
}

TEST_F(RotatingFileTest, ConcurrentWritersNeverInterleaveLines) {
    auto path = dir_ / "c.log";
    root_.add_handler(rotating_file_handler(path, 64 * 1024, 3));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) get_logger("root").info("worker=%s seq=%s pad=%s", t, i, std::string(40, 'p'));
        });
    }
    for (auto& th : threads) th.join();
    std::regex whole(R"(\S+ \S+ INFO root worker=\d seq=\d+ pad=p{40})");
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        auto file = path;
        file += suffix;
        if (!fs::exists(file)) continue;
        for (const auto& line : read_lines(file)) ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
}

}  // namespace

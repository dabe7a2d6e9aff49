#include "profiles/proxy_utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bexlor::profiles {
namespace {

using Json = nlohmann::ordered_json;

struct LineCase {
    std::string line;
    std::string type;
    std::string server;  // empty: `error` is expected
    std::string username;
    std::string password;
    std::string error;
};

const std::string UNKNOWN_SHAPE =
    "Поддерживаемые форматы:\nsocks5://login:password@IP:PORT\nhttp://login:password@IP:PORT\n"
    "IP:PORT:LOGIN:PASSWORD\nLOGIN:PASSWORD@IP:PORT";

const LineCase LINE_CASES[] = {
    // URL form: the selected type, not the scheme, decides.
    {"socks5://user:pass@1.2.3.4:1080", "HTTP", "http://1.2.3.4:1080", "user", "pass", ""},
    {"http://user:pass@1.2.3.4:8080", "SOCKS5", "socks5://1.2.3.4:8080", "user", "pass", ""},
    {"  HTTPS://Proxy.Example.COM:3128  ", "socks5 ", "socks5://proxy.example.com:3128", "", "", ""},
    {"socks5h://h:1", "", "http://h:1", "", "", ""},
    {"socks://h:1", "FTP", "http://h:1", "", "", ""},
    {"socks5://u%40x:p%3Aw%20@h:1", "SOCKS5", "socks5://h:1", "u@x", "p:w ", ""},
    {"http://user@h:08080", "HTTP", "http://h:8080", "user", "", ""},
    {"http://[2001:DB8::1]:8080", "HTTP", "http://[2001:db8::1]:8080", "", "", ""},
    {"ftp://h:21", "HTTP", "", "", "", "Поддерживаются http://, https:// и socks5://."},
    {"://h:21", "HTTP", "", "", "", "Поддерживаются http://, https:// и socks5://."},
    {"http://h", "HTTP", "", "", "", "Неверный формат прокси URL."},
    {"http://h:0", "HTTP", "", "", "", "Неверный формат прокси URL."},
    {"http://:80", "HTTP", "", "", "", "Неверный формат прокси URL."},
    {"http://h:65536", "HTTP", "", "", "", "Порт прокси должен быть числом от 1 до 65535."},
    {"http://h:8o", "HTTP", "", "", "", "Порт прокси должен быть числом от 1 до 65535."},
    // Credentials form: split at the last @, then the first colon.
    {"user:pa:ss@1.2.3.4:80", "HTTP", "http://1.2.3.4:80", "user", "pa:ss", ""},
    {"us@er:pass@h:80", "SOCKS5", "socks5://h:80", "us@er", "pass", ""},
    {"u%40:p%3A@h:80", "HTTP", "http://h:80", "u%40", "p%3A", ""},
    {" u : p @[2001:db8::1]:8080", "HTTP", "http://[2001:db8::1]:8080", "u ", " p ", ""},
    {"userpass@h:80", "HTTP", "", "", "", "Перед @ должны быть login:password."},
    {"u:p@h", "HTTP", "", "", "", "После @ должны быть IP:PORT."},
    {"u:p@ :80", "HTTP", "", "", "", "Не указан IP или хост прокси."},
    {"u:p@h:x", "HTTP", "", "", "", "Порт прокси должен быть числом."},
    // Colon form.
    {"1.2.3.4:8080:user:pass", "HTTP", "http://1.2.3.4:8080", "user", "pass", ""},
    {"user:pass:1.2.3.4:8080", "HTTP", "http://1.2.3.4:8080", "user", "pass", ""},
    {"user:1234:1.2.3.4:8080", "HTTP", "http://user:1234", "1.2.3.4", "8080", ""},
    {"a:b:c:d", "HTTP", "", "", "", "Не удалось определить формат. Используйте IP:PORT:LOGIN:PASSWORD."},
    {"1.2.3.4:8080", "SOCKS5", "socks5://1.2.3.4:8080", "", "", ""},
    {"h: 80", "HTTP", "http://h:80", "", "", ""},
    {"h:08080", "HTTP", "http://h:8080", "", "", ""},
    {"[]:80", "HTTP", "", "", "", "Не указан IP или хост прокси."},
    {"h:abc", "HTTP", "", "", "", "Порт прокси должен быть числом."},
    {"h:", "HTTP", "", "", "", "Порт прокси должен быть числом."},
    {"h:0", "HTTP", "", "", "", "Порт прокси должен быть от 1 до 65535."},
    {"h:65536", "HTTP", "", "", "", "Порт прокси должен быть от 1 до 65535."},
    {"h:-1", "HTTP", "", "", "", "Порт прокси должен быть от 1 до 65535."},
    {"h:99999999999999999999999", "HTTP", "", "", "", "Порт прокси должен быть от 1 до 65535."},
    {"1.2.3.4", "HTTP", "", "", "", UNKNOWN_SHAPE},
    {"a:b:c", "HTTP", "", "", "", UNKNOWN_SHAPE},
    {"a:b:c:1:2", "HTTP", "", "", "", UNKNOWN_SHAPE},
};

TEST(ProxyLine, EveryFormMessageAndTypeRule) {
    for (const LineCase& c : LINE_CASES) {
        SCOPED_TRACE(c.line + " / " + c.type);
        if (c.server.empty()) {
            try {
                parse_proxy_line(c.line, c.type);
                ADD_FAILURE() << "accepted";
            } catch (const ProxyLineError& error) {
                EXPECT_EQ(error.what(), c.error);
            }
            continue;
        }
        const std::optional<ProxyConfig> config = parse_proxy_line(c.line, c.type);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->server, c.server);
        EXPECT_EQ(config->username, c.username);
        EXPECT_EQ(config->password, c.password);
        EXPECT_EQ(config->proxy_type, c.server.rfind("socks5", 0) == 0 ? "SOCKS5" : "HTTP");
    }
}

TEST(ProxyLine, BlankLineIsNoProxy) {
    EXPECT_FALSE(parse_proxy_line("").has_value());
    EXPECT_FALSE(parse_proxy_line(" \t\u00a0 ", "SOCKS5").has_value());
}

TEST(ProxyLine, HugeAndControlCharacterLinesGetAnAnswer) {
    EXPECT_THROW(parse_proxy_line(std::string(100000, 'a')), ProxyLineError);
    EXPECT_THROW(parse_proxy_line(std::string(100000, ':')), ProxyLineError);
    const std::optional<ProxyConfig> long_host = parse_proxy_line("http://" + std::string(100000, 'A') + ":80");
    ASSERT_TRUE(long_host);
    EXPECT_EQ(long_host->server, "http://" + std::string(100000, 'a') + ":80");
    const std::optional<ProxyConfig> long_password = parse_proxy_line("u:" + std::string(100000, 'p') + "@h:1");
    ASSERT_TRUE(long_password);
    EXPECT_EQ(long_password->password.size(), 100000U);
    EXPECT_THROW(parse_proxy_line(std::string("h\0x:1\x01", 7)), ProxyLineError);
}

TEST(ProxyLine, StorageFormOmitsEmptyCredentials) {
    const ProxyConfig bare{"http://h:1", "", "", "HTTP"};
    const ProxyConfig full{"socks5://h:1", "u", "p", "SOCKS5"};
    const ProxyConfig password_only{"http://h:1", "", "p", "HTTP"};
    EXPECT_EQ(bare.as_storage().dump(), R"({"server":"http://h:1"})");
    EXPECT_EQ(full.as_storage().dump(), R"({"server":"socks5://h:1","username":"u","password":"p"})");
    EXPECT_EQ(password_only.as_storage().dump(), R"({"server":"http://h:1","password":"p"})");
}

TEST(ProxyLine, LineForEditing) {
    const struct {
        Json record;
        std::string line;
    } cases[] = {
        {{{"proxy", {{"server", "socks5://1.2.3.4:1080"}, {"username", "u"}, {"password", "p:w"}}}},
         "socks5://u:p:w@1.2.3.4:1080"},
        {{{"proxy", {{"server", "http://Host.Example:80"}, {"username", "u"}}}}, "http://u@host.example:80"},
        {{{"proxy", {{"server", "http://h:80"}, {"password", "secret"}}}}, "http://h:80"},
        {{{"proxy", {{"server", "http://[2001:db8::1]:8080"}}}}, "http://[2001:db8::1]:8080"},
        {{{"proxy", {{"server", ""}}}}, ""},
        {{{"proxy", nullptr}}, ""},
        {{{"proxy", 5}}, ""},
        {{{"proxy", {{"server", 5}}}}, ""},
        {{{"name", "x"}}, ""},
        {Json::array(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(proxy_to_line(c.record), c.line);
    }
}

TEST(ProxyLine, FormattedLineParsesBackToTheSameStorageForm) {
    const ProxyConfig configs[] = {
        {"http://1.2.3.4:8080", "user", "pass", "HTTP"},
        {"socks5://proxy.example.com:1080", "ü-user", "p@ss:word", "SOCKS5"},
        {"http://[2001:db8::1]:3128", "", "", "HTTP"},
        {"socks5://h:1", "u", "", "SOCKS5"},
    };
    for (const ProxyConfig& config : configs) {
        SCOPED_TRACE(config.server);
        const std::string line = proxy_to_line(Json{{"proxy", config.as_storage()}});
        const std::optional<ProxyConfig> again = parse_proxy_line(line, config.proxy_type);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->as_storage(), config.as_storage());
        EXPECT_EQ(*again, config);
    }
}

TEST(ProxyLine, TheSchemeNamesTheTypeAndAConflictSaysWhichToChoose) {
    struct Case {
        const char* line;
        const char* chosen;
        std::optional<std::string> named;
        std::optional<std::string> conflict;
    };
    const Case cases[] = {
        {" SOCKS5://u:p@1.2.3.4:1080", "HTTP", "SOCKS5",
         "Строка прокси начинается с socks5://, а выбран тип HTTP. Выберите SOCKS5."},
        {"socks5h://1.2.3.4:1080", "socks5", "SOCKS5", std::nullopt},
        {"socks://1.2.3.4:1080", "SOCKS5", "SOCKS5", std::nullopt},
        {"http://u:p@1.2.3.4:3128", "SOCKS5", "HTTP",
         "Строка прокси начинается с http://, а выбран тип SOCKS5. Выберите HTTP."},
        {"http://1.2.3.4:3128", "HTTP", "HTTP", std::nullopt},
        {"https://1.2.3.4:443", "SOCKS5", std::nullopt, std::nullopt},  // not a type the agent speaks
        {"u:p@1.2.3.4:3128", "SOCKS5", std::nullopt, std::nullopt},
        {"1.2.3.4:3128:u:p", "HTTP", std::nullopt, std::nullopt},
        {"", "HTTP", std::nullopt, std::nullopt},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(line_proxy_type(each.line), each.named) << each.line;
        EXPECT_EQ(line_type_conflict(each.line, each.chosen), each.conflict) << each.line << " as " << each.chosen;
    }
}

}  // namespace
}  // namespace bexlor::profiles

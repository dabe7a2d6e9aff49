// Base64: known values, every byte value, and refusal of anything but padded Base64; random bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/random.h"

namespace bexlor::platform {
namespace {

TEST(Base64, KnownValuesBothWays) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256 * 3 + 1; ++i) bytes.push_back(static_cast<char>(i % 256));
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

TEST(Base64, AnythingButPaddedBase64IsRefused) {
    for (const char* text : {"Zg=", "Zg", "Zg==\n", " Zm9v", "Zm9v\r\n", "Zm 9v", "Z===", "=Zg=", "Zm=v", "Zm9*",
                             "Zg==Zg==", "====", "Zm9v-_==", "\xd0\x96\xd0\x96"}) {
        EXPECT_FALSE(well_formed_base64(text)) << text;
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

TEST(RandomBytes, FillsEveryByteAndNeverRepeats) {
    std::vector<unsigned char> first(4096), second(4096);
    random_bytes(first.data(), first.size());
    random_bytes(second.data(), second.size());
    EXPECT_NE(first, second);
    // Each of the 256 byte values appears in 4 KiB of random data except with negligible odds;
    // a generator that filled only part of the buffer would leave many zeros behind.
    std::vector<bool> seen(256);
    for (unsigned char b : first) seen[b] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
    random_bytes(nullptr, 0);  // nothing asked, nothing done
}

}  // namespace
}  // namespace bexlor::platform

/*
 * Checks the three steps a remote start or stop goes through: command-line switches become an
 * action and a profile, requests and outcomes are encoded and decoded as messages, and the given
 * profile text is resolved to an id. Failures are reported through an error text, an empty
 * optional or an outcome code.
 */
#include "remote/remote_arguments.h"

#include <gtest/gtest.h>

namespace bexlor::remote {
namespace {

using Action = RemoteArguments::Action;

TEST(RemoteArgumentsTest, ReadsTheSwitchesAndLeavesTheRest) {
    // The unknown "-platform offscreen" pair must pass without an error. A switch takes its value
    // either as the next argument or after an equals sign.
    RemoteArguments args = parse_remote_arguments({"-platform", "offscreen", "--start-profile", "Мой профиль",
                                                   "--api-port=8123"});
    EXPECT_TRUE(args.error.empty());
    EXPECT_EQ(args.action, Action::Start);
    EXPECT_EQ(args.profile, "Мой профиль");
    EXPECT_EQ(args.api_port, 8123);

    args = parse_remote_arguments({"--stop-profile=abc"});
    EXPECT_EQ(args.action, Action::Stop);
    EXPECT_EQ(args.profile, "abc");
    EXPECT_EQ(parse_remote_arguments({}).action, Action::None);
}

TEST(RemoteArgumentsTest, BadSwitchesSayWhy) {
    // Covers a missing value, an empty one, two actions at once, ports just outside 1 to 65535,
    // and digits followed by a letter.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"--start-profile"},
             {"--start-profile="},
             {"--start-profile", "a", "--stop-profile", "b"},
             {"--api-port", "0"},
             {"--api-port", "65536"},
             {"--api-port", "80x"}}) {
        EXPECT_FALSE(parse_remote_arguments(argv).error.empty()) << argv[0];
    }
}

TEST(InstanceMessageTest, RoundTripsAndRefusesGarbage) {
    const auto request = decode_request(encode_request({"start", "Профиль \"1\""}));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, "start");
    EXPECT_EQ(request->profile, "Профиль \"1\"");
    // Well-formed JSON is not enough; the command must be a known one.
    EXPECT_FALSE(decode_request("{\"command\":\"format-disk\"}"));
    EXPECT_FALSE(decode_request("not json"));

    const LaunchOutcome outcome = decode_outcome(encode_outcome({false, NOT_FOUND, "Профиль не найден: x", {}}));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, NOT_FOUND);
    EXPECT_EQ(outcome.message, "Профиль не найден: x");
    // An empty answer decodes to a failure code of its own.
    EXPECT_EQ(decode_outcome("").code, "bad_reply");
}

TEST(ResolveProfileTest, IdFirstThenOneExactName) {
    // "a1" is both the id of the first profile and the name of the second, so the lookup order
    // decides the result.
    const std::vector<ProfileSummary> profiles{{"a1", "Work", "", "", false}, {"b2", "a1", "", "", false},
                                               {"c3", "Twin", "", "", false}, {"d4", "Twin", "", "", false}};
    LaunchOutcome failure;
    EXPECT_EQ(resolve_profile(profiles, "a1", failure), "a1");
    EXPECT_EQ(resolve_profile(profiles, "Work", failure), "a1");
    EXPECT_FALSE(resolve_profile(profiles, "Twin", failure));
    EXPECT_EQ(failure.code, AMBIGUOUS);
    // Names are compared with case. The same failure object is reused, so its earlier AMBIGUOUS
    // code has to be overwritten.
    EXPECT_FALSE(resolve_profile(profiles, "work", failure));
    EXPECT_EQ(failure.code, NOT_FOUND);
}

}  // namespace
}  // namespace bexlor::remote

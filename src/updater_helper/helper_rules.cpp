/*
 * Judges the form of the update helper's arguments, of an installer's name and of a digest, and
 * lists the switches of a silent installation. The rules look at text alone and touch no file or
 * process, so passing them says nothing about the file itself; the helper compares its size and
 * digest separately.
 */
#include "updater_helper/helper_rules.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace tovane_updater {

namespace {

std::optional<long long> whole_number(const std::string& text) {
    long long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars knows a minus but no plus, so one plus is skipped by hand: "+42" gives 42.
    // Negative numbers pass, and callers must check the range.
    if (first != last && *first == '+') ++first;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<HelperOptions> parse_helper_arguments(const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> values;
    // Names and values come in pairs, so a value is never taken for a name, even when it looks
    // like one.
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        static const std::vector<std::string> known{"--pid", "--installer", "--sha256", "--size", "--app"};
        if (std::find(known.begin(), known.end(), name) == known.end()) return std::nullopt;
        if (i + 1 >= arguments.size()) return std::nullopt;
        values[name] = arguments[i + 1];
    }
    // Unknown names have already been refused, so five different keys mean that every option is
    // present.
    if (values.size() != 5) return std::nullopt;
    auto pid = whole_number(values["--pid"]);
    auto size = whole_number(values["--size"]);
    if (!pid || !size) return std::nullopt;
    return HelperOptions{*pid, values["--installer"], values["--sha256"], *size, values["--app"]};
}

bool is_installer_name(const std::string& name) {
    const std::string prefix = "TovaneSetup-";
    const std::string suffix = ".exe";
    // The version needs at least one character; this also keeps the length in the substr below
    // from wrapping.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    std::string version = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    int numbers = 0;
    std::size_t digits = 0;
    // The added dot closes the last number: "1.20.3" counts three, "1.2" only two, and "1..3"
    // fails at its second dot, which has no digits before it.
    for (char c : version + ".") {
        if (is_digit(c)) {
            ++digits;
        } else if (c == '.' && digits > 0) {
            ++numbers;
            digits = 0;
        } else {
            return false;
        }
    }
    return numbers == 3;
}

bool is_sha256_digest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> silent_installer_switches() {
    return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/SP-"};
}

}  // namespace tovane_updater

/*
 * Chooses the directory that holds the program's data. A directory configured in the environment
 * wins; otherwise the choice depends on the platform family, with a base taken from the
 * environment or the home directory. Settings are trimmed, so a blank one counts as unset, then
 * expanded and made absolute with links resolved. The home directory is looked up only when a path
 * needs it, and an unknown one throws at that point.
 */
#include "core/data_root.h"

#include <optional>
#include <stdexcept>

#include "core/app_paths.h"
#include "core/app_text.h"
#include "platform/utf8_path.h"

namespace bexlor::app {

namespace fs = std::filesystem;

namespace {

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/// `${NAME}` or `%NAME%` starting at `text[start]`, closed by `close`; appends the value or the
/// reference as written, and returns where scanning goes on.
std::size_t expand_delimited(std::string_view text, std::size_t start, std::size_t name_start, char close,
                             std::string& out) {
    auto end = text.find(close, name_start);
    // Without a closing mark the rest is copied as written and scanning stops, so later references
    // in it stay unexpanded too.
    if (end == std::string_view::npos) {
        out.append(text.substr(start));
        return text.size();
    }
    std::string name(text.substr(name_start, end - name_start));
    auto value = name.empty() ? std::nullopt : os::environment(name);
    if (value) {
        out += *value;
    } else {
        out.append(text.substr(start, end + 1 - start));
    }
    return end + 1;
}

std::string trimmed_environment(const char* name) {
    auto value = os::environment(name);
    return value ? std::string(trim_whitespace(*value)) : std::string();
}

fs::path home_or_throw() {
    auto home = os::home_directory();
    if (!home) throw std::runtime_error("The home directory of the current user is unknown.");
    return *home;
}

/// Absolute against the working directory, with symbolic links resolved as far as the path exists.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

}  // namespace

// Inserted values are not scanned again. With D set to /data, "$D/x" and "${D}/x" both give
// "/data/x", while an unset name, a lone "$" or "${}" stays as written.
std::string expand_environment_references(std::string_view text, os::Family family) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            i = expand_delimited(text, i, i + 2, '}', out);
        } else if (c == '$') {
            std::size_t end = i + 1;
            while (end < text.size() && is_name_char(text[end])) ++end;
            auto value = end > i + 1 ? os::environment(std::string(text.substr(i + 1, end - i - 1))) : std::nullopt;
            if (value) {
                out += *value;
            } else {
                out.append(text.substr(i, end - i));
            }
            i = end;
        } else if (c == '%' && family == os::Family::Windows) {
            i = expand_delimited(text, i, i + 1, '%', out);
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string expand_home(std::string_view text, os::Family family) {
    if (text.empty() || text[0] != '~') return std::string(text);
    bool separator_follows = text.size() == 1 || text[1] == '/' || (family == os::Family::Windows && text[1] == '\\');
    // `~user` forms are left alone.
    if (!separator_follows) return std::string(text);
    // Only the "~" is dropped and the rest keeps its separator, so "~/x" with the home /home/u
    // becomes "/home/u/x".
    return platform::path_to_utf8(home_or_throw()) + std::string(text.substr(1));
}

fs::path resolve_data_root(os::Family family) {
    // References are expanded before "~", so a variable whose value starts with "~/" still leads
    // to the home directory.
    if (auto configured = trimmed_environment(DATA_DIR_ENV); !configured.empty()) {
        // Used as given: the person chose the directory itself, so no APP_NAME is appended.
        return resolved(platform::path_from_utf8(expand_home(expand_environment_references(configured, family), family)));
    }
    if (family == os::Family::MacOS) {
        return resolved(home_or_throw() / "Library" / "Application Support" / "Tovane");
    }
    // Checked on every family except macOS; where it is set, it wins over XDG_DATA_HOME.
    if (auto local = trimmed_environment("LOCALAPPDATA"); !local.empty()) {
        return resolved(platform::path_from_utf8(expand_home(local, family))) / APP_NAME;
    }
    auto xdg = trimmed_environment("XDG_DATA_HOME");
    fs::path base = xdg.empty() ? home_or_throw() / ".local" / "share" : platform::path_from_utf8(expand_home(xdg, family));
    // The name is appended after resolving, so a link at that last directory itself stays
    // unresolved.
    return resolved(base) / APP_NAME;
}

}  // namespace bexlor::app

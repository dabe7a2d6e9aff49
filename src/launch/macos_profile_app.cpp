#include "launch/macos_profile_app.h"

#include <fstream>
#include <sstream>

#include "build_settings.h"
#include "launch/launch_error.h"
#include "launch/property_list.h"
#include "platform/atomic_file.h"
#include "profiles/json_text.h"
#include "profiles/text_utils.h"

namespace bexlor::launch {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* ICON_FILE_IN_BUNDLE = "tovane-profile.icns";
constexpr std::size_t MAX_BUNDLE_ID_LENGTH = 255;

struct IconImage {
    int size;
    const char* name;
};

constexpr IconImage ICONSET_IMAGES[] = {
    {16, "icon_16x16.png"},     {32, "icon_16x16@2x.png"},     {32, "icon_32x32.png"},
    {64, "icon_32x32@2x.png"},  {128, "icon_128x128.png"},     {256, "icon_128x128@2x.png"},
    {256, "icon_256x256.png"},  {512, "icon_256x256@2x.png"},  {512, "icon_512x512.png"},
    {1024, "icon_512x512@2x.png"},
};

struct ProfileAppFiles {
    explicit ProfileAppFiles(const fs::path& profile_dir)
        : folder(fs::absolute(profile_dir).lexically_normal() / PROFILE_APP_FOLDER),
          bundle(folder / PROFILE_APP_BUNDLE),
          metadata(folder / PROFILE_APP_METADATA),
          png(folder / "profile.png"),
          iconset(folder / "profile.iconset"),
          icns(folder / "profile.icns") {}
    fs::path folder, bundle, metadata, png, iconset, icns;
};

std::string source_version(const PropertyList& info) {
    for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString"}) {
        if (auto value = info.string(key); value && !value->empty()) return *value;
    }
    return "unknown";
}

bool is_chromium(const fs::path& bundle, const PropertyList& info) {
    const std::string identifier = profiles::ascii_lower(info.string("CFBundleIdentifier").value_or(""));
    return identifier.find("chromium") != std::string::npos ||
           profiles::ascii_lower(bundle.filename().string()) == "chromium.app";
}

/// The metadata of the last completed preparation; anything unreadable counts as none.
json read_metadata(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::object();
    std::ostringstream text;
    text << in.rdbuf();
    json value = json::parse(text.str(), nullptr, false);
    return value.is_object() ? value : json::object();
}

bool same_members(const json& current, const json& expected) {
    if (current.size() != expected.size()) return false;
    for (const auto& [key, value] : expected.items()) {
        if (!current.contains(key) || current[key] != value) return false;
    }
    return true;
}

void clone_application(const fs::path& source, const fs::path& destination, const ToolRunner& tools) {
    fs::remove_all(destination);
    fs::create_directories(destination.parent_path());
    int status = 1;
    try {
        status = tools.run(tools.paths().cp, {"-cR", source.string(), destination.string()}).status;
    } catch (const LaunchError&) {
        // A cp that cannot even start is one more reason to fall back to ditto.
    }
    if (status == 0) return;
    fs::remove_all(destination);
    tools.run_checked(tools.paths().ditto, {source.string(), destination.string()});
}

void build_icns(const ProfileAppFiles& files, const std::string& color, const std::string& icon_text,
                const profiles::IconRenderer& renderer, const ToolRunner& tools) {
    fs::create_directories(files.folder);
    platform::replace_file_atomically(files.png, renderer.render_png(1024, color, icon_text));

    fs::remove_all(files.iconset);
    fs::create_directory(files.iconset);
    for (const auto& image : ICONSET_IMAGES) {
        const std::string size = std::to_string(image.size);
        tools.run_checked(tools.paths().sips,
                          {"-z", size, size, files.png.string(), "--out", (files.iconset / image.name).string()},
                          ToolOutput::DiscardStdout);
    }
    // A container left from an earlier run must not pass for the new one.
    fs::remove(files.icns);
    tools.run_checked(tools.paths().iconutil, {"-c", "icns", files.iconset.string(), "-o", files.icns.string()});

    std::error_code ec;
    if (!fs::is_regular_file(files.icns, ec) || fs::file_size(files.icns, ec) == 0 || ec) {
        throw LaunchError("Не удалось создать ICNS-иконку профиля.");
    }
}

void copy_icon_into_bundle(const ProfileAppFiles& files) {
    const fs::path resources = files.bundle / "Contents/Resources";
    fs::create_directories(resources);
    const fs::path target = resources / ICON_FILE_IN_BUNDLE;
    fs::copy_file(files.icns, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::status(files.icns).permissions());
    fs::last_write_time(target, fs::last_write_time(files.icns));
}

void brand_info_plist(PropertyList& info, const std::string& display_name, const std::string& bundle_id,
                      const std::string& version) {
    info.set_string("CFBundleName", display_name);
    info.set_string("CFBundleDisplayName", display_name);
    info.set_string("CFBundleIdentifier", bundle_id);
    info.set_string("CFBundleIconFile", ICON_FILE_IN_BUNDLE);
    info.set_string("TovaneSourceBundleVersion", version);
    info.remove("CFBundleIconName");
    // Chromium's own branding keys are updated, never introduced.
    if (info.contains("CrProductName")) info.set_string("CrProductName", display_name);
    if (info.contains("CrProductDirName")) info.set_string("CrProductDirName", display_name);
    if (info.contains("CrBundleIdentifier")) info.set_string("CrBundleIdentifier", bundle_id);
}

/// The executable named by the copy's Info.plist; a name that would leave Contents/MacOS is refused.
fs::path bundle_executable(const fs::path& bundle, const PropertyList& info, const fs::path& info_path) {
    const std::string name = info.string("CFBundleExecutable").value_or("Chromium");
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw LaunchError("Некорректный Info.plist: " + info_path.string());
    }
    return bundle / "Contents/MacOS" / name;
}

}  // namespace

std::string profile_display_name(const profiles::Profile& profile) {
    std::string name = profile.name();
    for (char& c : name) {
        if (c == '\n') c = ' ';
    }
    std::string display(app::trim_whitespace(name));
    return display.empty() ? profiles::FALLBACK_PROFILE_NAME : display;
}

std::string profile_bundle_id(const profiles::Profile& profile) {
    std::string component;
    for (char c : profile.id()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) component += c;
    }
    component = component.empty() ? "profile" : profiles::ascii_lower(component);
    std::string identifier = std::string(build::REVERSE_DOMAIN_PREFIX) + ".profile." + component;
    if (identifier.size() > MAX_BUNDLE_ID_LENGTH) identifier.resize(MAX_BUNDLE_ID_LENGTH);
    return identifier;
}

fs::path profile_application_bundle(const fs::path& profile_dir) { return ProfileAppFiles(profile_dir).bundle; }

MacOSProfileApplication ensure_macos_profile_application(const profiles::Profile& profile, const fs::path& profile_dir,
                                                         const fs::path& source_app,
                                                         const profiles::IconRenderer& renderer,
                                                         const ToolRunner& tools) {
    const fs::path source = fs::weakly_canonical(fs::absolute(source_app));
    const fs::path source_info = source / "Contents/Info.plist";
    std::error_code ec;
    if (!fs::is_regular_file(source_info, ec)) throw LaunchError("Встроенный Chromium runtime не найден.");
    const PropertyList source_plist = PropertyList::read(source_info);
    if (!is_chromium(source, source_plist)) throw LaunchError("Для macOS-профилей требуется Chromium runtime.");

    const ProfileAppFiles files(profile_dir);
    const std::string display_name = profile_display_name(profile);
    const std::string bundle_id = profile_bundle_id(profile);
    const std::string version = source_version(source_plist);
    const std::string icon_text = profiles::default_icon_text(display_name);
    const std::string color = profiles::normalize_profile_color(profile.window_color());
    const json expected = {{"display_name", display_name},
                           {"bundle_id", bundle_id},
                           {"icon_text", icon_text},
                           {"color", color},
                           {"source_version", version}};

    const json current = read_metadata(files.metadata);
    const std::string current_version = profiles::json_member_text(current, "source_version");
    if (!fs::exists(files.bundle, ec) || current_version != version) clone_application(source, files.bundle, tools);

    const fs::path info_path = files.bundle / "Contents/Info.plist";
    PropertyList info = PropertyList::read(info_path);
    const MacOSProfileApplication application{files.bundle, bundle_executable(files.bundle, info, info_path),
                                              display_name, bundle_id};

    const std::vector<std::string> verify = {"--verify", "--deep", "--strict", files.bundle.string()};
    if (same_members(current, expected) && fs::is_regular_file(application.executable_path, ec) &&
        tools.run(tools.paths().codesign, verify, ToolOutput::DiscardAll).status == 0) {
        return application;
    }

    build_icns(files, color, icon_text, renderer, tools);
    copy_icon_into_bundle(files);
    brand_info_plist(info, display_name, bundle_id, version);
    info.write(info_path);

    try {
        tools.run(tools.paths().xattr, {"-dr", "com.apple.quarantine", files.bundle.string()}, ToolOutput::DiscardAll);
    } catch (const LaunchError&) {
        // Only a downloaded copy carries the quarantine flag; nothing depends on removing it.
    }
    tools.run_checked(tools.paths().codesign,
                      {"--force", "--deep", "--sign", "-", "--timestamp=none", files.bundle.string()});
    tools.run_checked(tools.paths().codesign, verify);
    tools.run_checked(tools.paths().lsregister, {"-f", files.bundle.string()});

    platform::replace_file_atomically(files.metadata,
                                      expected.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    return application;
}

}  // namespace bexlor::launch

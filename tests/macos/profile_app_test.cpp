// Preparing the per-profile application bundle against stand-in tools and a fake Chromium.app.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>

#include "build_settings.h"
#include "launch/launch_error.h"
#include "launch/macos_profile_app.h"
#include "stand_in_tools.h"
#include "test_support.h"

namespace bexlor::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using launch::ensure_macos_profile_application;
using launch::LaunchError;

// Builds a small Chromium.app on disk, prepares a per-profile copy of it through
// ensure_macos_profile_application, and compares the recorded tool calls and resulting files with
// the expected ones. SetUp writes the source bundle, prepare() runs the code on the fixture's
// current members, and full_preparation() spells out the whole command sequence. Tests that
// compare the calls of a repeated run clear the record first. Tool failures are switched on with
// fail() and taken back with heal(). The renderer returns its own arguments as the image, so the
// size, colour and text asked for can be read back from the file.
class RecordingRenderer final : public profiles::IconRenderer {
public:
    std::string render_png(int size, std::string_view color, std::string_view text) const override {
        calls.push_back(std::to_string(size) + " " + std::string(color) + " " + std::string(text));
        return "png " + calls.back();
    }
    // Mutable because render_png is const in the interface and still has to record each request.
    mutable std::vector<std::string> calls;
};

struct SourcePlist {
    std::string version = "120.0.6099.109";
    bool chromium_branding = true;
    std::string identifier = "org.chromium.Chromium";
};

// Keys deliberately out of order, with a nested dictionary, so sorting and keeping are both seen.
std::string source_plist_xml(const SourcePlist& options) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "<key>LSMinimumSystemVersion</key><string>11.0</string>\n"
        "<key>CFBundleVersion</key><string>" + options.version + "</string>\n"
        "<key>CFBundleIdentifier</key><string>" + options.identifier + "</string>\n"
        "<key>CFBundleExecutable</key><string>Chromium</string>\n"
        "<key>CFBundleShortVersionString</key><string>120.0</string>\n"
        "<key>CFBundleIconName</key><string>AppIcon</string>\n"
        "<key>CFBundleIconFile</key><string>app.icns</string>\n"
        "<key>NSAppTransportSecurity</key><dict><key>NSAllowsLocalNetworking</key><true/>"
        "<key>AllowedCount</key><integer>3</integer></dict>\n";
    // These three keys are optional in a source. The closing tags are added afterwards in both
    // cases, so the document stays well formed.
    if (options.chromium_branding) {
        xml +=
            "<key>CrProductName</key><string>Chromium</string>\n"
            "<key>CrProductDirName</key><string>Chromium</string>\n"
            "<key>CrBundleIdentifier</key><string>org.chromium.Chromium</string>\n";
    }
    return xml + "</dict>\n</plist>\n";
}

std::string to_binary_plist(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // A binary plist can hold zero bytes, so the length is passed explicitly. The bytes are copied
    // before the library's buffer is released.
    std::string data(bin, length);
    plist_to_bin_free(bin);
    plist_free(root);
    return data;
}

// Does not clear an existing bundle first, so a test can call it again on source_ to swap in
// another Info.plist.
void write_source_app(const fs::path& app, const std::string& info_plist) {
    write_file(app / "Contents/Info.plist", info_plist);
    write_file(app / "Contents/MacOS/Chromium", "#!/bin/sh\n");
    fs::permissions(app / "Contents/MacOS/Chromium", fs::perms::owner_all);
    // A deep path with a space in it, which lets a test see that nested folders reach the copy.
    write_file(app / "Contents/Frameworks/Chromium Framework.framework/Versions/A/Resources/en.lproj/x.txt", "x");
}

class ProfileAppTest : public ::testing::Test {
protected:
    void SetUp() override { write_source_app(source_, source_plist_xml({})); }

    // Reads the members at the time of the call, so a test changes profile_ or a tool's behaviour
    // and simply calls it again.
    launch::MacOSProfileApplication prepare() {
        return ensure_macos_profile_application(profile_, profile_dir_, source_, renderer_, tools_.runner());
    }

    /// The full preparation, as the tools see it.
    std::vector<Call> full_preparation(bool with_clone = true) const {
        std::vector<Call> calls;
        // The clone is the only step that depends on the flag; branding an existing bundle in
        // place repeats all the rest.
        if (with_clone) calls.push_back({"cp", "-cR", source_.string(), bundle_.string()});
        const std::pair<int, const char*> images[] = {
            {16, "icon_16x16.png"},    {32, "icon_16x16@2x.png"},    {32, "icon_32x32.png"},
            {64, "icon_32x32@2x.png"}, {128, "icon_128x128.png"},    {256, "icon_128x128@2x.png"},
            {256, "icon_256x256.png"}, {512, "icon_256x256@2x.png"}, {512, "icon_512x512.png"},
            {1024, "icon_512x512@2x.png"}};
        for (const auto& [size, name] : images) {
            const auto text = std::to_string(size);
            // sips -z takes height and then width, hence the size twice. Each image is scaled from
            // the one profile.png, so the renderer runs once.
            calls.push_back({"sips", "-z", text, text, (macos_ / "profile.png").string(), "--out",
                             (macos_ / "profile.iconset" / name).string()});
        }
        calls.push_back({"iconutil", "-c", "icns", (macos_ / "profile.iconset").string(), "-o",
                         (macos_ / "profile.icns").string()});
        calls.push_back({"xattr", "-dr", "com.apple.quarantine", bundle_.string()});
        // Signing comes after the icon and attribute steps, because a change to the bundle's
        // sealed contents would break the signature. The lone "-" asks for an ad hoc signature,
        // which needs no certificate.
        calls.push_back({"codesign", "--force", "--deep", "--sign", "-", "--timestamp=none", bundle_.string()});
        calls.push_back(verify_call());
        calls.push_back({"lsregister", "-f", bundle_.string()});
        return calls;
    }

    // Shared by the full sequence and by the unchanged run, where it is the only call expected.
    Call verify_call() const { return {"codesign", "--verify", "--deep", "--strict", bundle_.string()}; }

    std::string copy_plist() const { return read_file(bundle_ / "Contents/Info.plist"); }

    // Members are initialised in the order of declaration, and later ones build on earlier ones:
    // root_ needs temp_, tools_ and source_ need root_, and bundle_ needs macos_. Keep this order.
    TempDir temp_;
    // Resolves symbolic links in the temporary path, such as /var leading to /private/var on
    // macOS, so paths compared as text agree.
    const fs::path root_ = fs::weakly_canonical(temp_.path());
    StandInTools tools_{root_ / "tools"};
    const fs::path source_ = root_ / "runtime/Chromium.app";
    const fs::path profile_dir_ = root_ / "profiles/0123abcd";
    const fs::path macos_ = profile_dir_ / "identity/macos";
    const fs::path bundle_ = macos_ / "Tovane Profile.app";
    RecordingRenderer renderer_;
    // The mixed-case id and lower-case colour make normalising visible: the results carry
    // 0123abcdef and #12AB34.
    json profile_ = {{"id", "0123ABCDef"}, {"name", "Мой профиль"}, {"window_color", "#12ab34"}};
};

TEST_F(ProfileAppTest, FirstPreparationClonesBrandsSignsRegistersThenWritesMetadata) {
    const auto app = prepare();

    EXPECT_EQ(tools_.calls(), full_preparation());
    EXPECT_EQ(app.app_path, bundle_);
    EXPECT_EQ(app.executable_path, bundle_ / "Contents/MacOS/Chromium");
    EXPECT_EQ(app.display_name, "Мой профиль");
    const std::string bundle_id = std::string(build::REVERSE_DOMAIN_PREFIX) + ".profile.0123abcdef";
    EXPECT_EQ(app.bundle_id, bundle_id);

    // "Мой профиль" becomes МОЙПРОФИ on the icon: no space, upper case, eight letters. A single
    // entry shows that one 1024-pixel image was rendered.
    EXPECT_EQ(renderer_.calls, std::vector<std::string>{"1024 #12AB34 МОЙПРОФИ"});
    EXPECT_EQ(read_file(macos_ / "profile.png"), "png 1024 #12AB34 МОЙПРОФИ");
    EXPECT_EQ(std::distance(fs::directory_iterator(macos_ / "profile.iconset"), fs::directory_iterator()), 10);
    EXPECT_EQ(read_file(bundle_ / "Contents/Resources/tovane-profile.icns"), read_file(macos_ / "profile.icns"));
    // The icon inside the bundle has to keep the time of the container it was copied from, not
    // just its bytes.
    EXPECT_EQ(fs::last_write_time(bundle_ / "Contents/Resources/tovane-profile.icns"),
              fs::last_write_time(macos_ / "profile.icns"));
    EXPECT_TRUE(fs::exists(bundle_ / "Contents/Frameworks/Chromium Framework.framework/Versions/A/Resources"));

    // The whole text is compared, which fixes the key order, the two-space indent, the unescaped
    // Cyrillic and the final newline.
    EXPECT_EQ(read_file(macos_ / "profile-app.json"),
              "{\n"
              "  \"display_name\": \"Мой профиль\",\n"
              "  \"bundle_id\": \"" + bundle_id + "\",\n"
              "  \"icon_text\": \"МОЙПРОФИ\",\n"
              "  \"color\": \"#12AB34\",\n"
              "  \"source_version\": \"120.0.6099.109\"\n"
              "}\n");
}

TEST_F(ProfileAppTest, CopyPlistIsSortedXmlWithOnlyTheBrandingChanged) {
    const auto app = prepare();
    const std::string id = app.bundle_id;
    // Besides the sorted keys at both levels, note that the source's CFBundleIconName is gone,
    // that the three Cr keys carry the profile's name and id, and that TovaneSourceBundleVersion
    // was added with the source's CFBundleVersion.
    EXPECT_EQ(copy_plist(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>CFBundleDisplayName</key>\n\t<string>Мой профиль</string>\n"
              "\t<key>CFBundleExecutable</key>\n\t<string>Chromium</string>\n"
              "\t<key>CFBundleIconFile</key>\n\t<string>tovane-profile.icns</string>\n"
              "\t<key>CFBundleIdentifier</key>\n\t<string>" + id + "</string>\n"
              "\t<key>CFBundleName</key>\n\t<string>Мой профиль</string>\n"
              "\t<key>CFBundleShortVersionString</key>\n\t<string>120.0</string>\n"
              "\t<key>CFBundleVersion</key>\n\t<string>120.0.6099.109</string>\n"
              "\t<key>CrBundleIdentifier</key>\n\t<string>" + id + "</string>\n"
              "\t<key>CrProductDirName</key>\n\t<string>Мой профиль</string>\n"
              "\t<key>CrProductName</key>\n\t<string>Мой профиль</string>\n"
              "\t<key>LSMinimumSystemVersion</key>\n\t<string>11.0</string>\n"
              "\t<key>NSAppTransportSecurity</key>\n"
              "\t<dict>\n"
              "\t\t<key>AllowedCount</key>\n\t\t<integer>3</integer>\n"
              "\t\t<key>NSAllowsLocalNetworking</key>\n\t\t<true/>\n"
              "\t</dict>\n"
              "\t<key>TovaneSourceBundleVersion</key>\n\t<string>120.0.6099.109</string>\n"
              "</dict>\n"
              "</plist>\n");
    // No temporary file may stay beside the finished Info.plist, inside the signed bundle.
    EXPECT_FALSE(fs::exists(bundle_ / "Contents/Info.tmp"));
}

TEST_F(ProfileAppTest, SourceWithoutChromiumBrandingKeysGetsNone) {
    // Replaces the plist that SetUp wrote, before the first preparation reads it.
    write_source_app(source_, source_plist_xml({.chromium_branding = false}));
    prepare();
    const std::string plist = copy_plist();
    EXPECT_NE(plist.find("<key>CFBundleName</key>"), std::string::npos);
    for (const char* key : {"CrProductName", "CrProductDirName", "CrBundleIdentifier"}) {
        EXPECT_EQ(plist.find(key), std::string::npos) << key;
    }
}

TEST_F(ProfileAppTest, BinarySourcePlistIsReadAndTheCopyIsWrittenAsXml) {
    write_source_app(source_, to_binary_plist(source_plist_xml({.version = "121.0.1"})));
    // Checks the premise first: rfind at position 0 returns 0 only if the text starts with the
    // binary plist header. Without that the test would prove nothing about binary input.
    ASSERT_EQ(read_file(source_ / "Contents/Info.plist").rfind("bplist00", 0), 0u);
    prepare();
    const std::string plist = copy_plist();
    EXPECT_EQ(plist.rfind("<?xml", 0), 0u);
    EXPECT_NE(plist.find("<string>Мой профиль</string>"), std::string::npos);
    // The version has to travel from the binary source into the metadata, which a later run
    // compares with the source.
    EXPECT_NE(read_file(macos_ / "profile-app.json").find("\"source_version\": \"121.0.1\""), std::string::npos);
}

TEST_F(ProfileAppTest, SecondPreparationWithNothingChangedOnlyVerifiesTheSignature) {
    prepare();
    tools_.clear_calls();
    const auto app = prepare();
    EXPECT_EQ(tools_.calls(), std::vector<Call>{verify_call()});
    EXPECT_EQ(app.executable_path, bundle_ / "Contents/MacOS/Chromium");
    // Still the single request of the first run, so the icon was not rendered again.
    EXPECT_EQ(renderer_.calls.size(), 1u);
}

TEST_F(ProfileAppTest, FailedSignatureCheckBrandsAgainWithoutCloning) {
    prepare();
    tools_.clear_calls();
    // Only the verifying call fails, while signing still works. The failure meets the check at the
    // start and again the one after re-signing, so the run throws although the branding steps were
    // repeated.
    tools_.fail("codesign-verify", 1);
    EXPECT_THROW(prepare(), LaunchError);  // the check after re-signing fails as well
    tools_.heal("codesign-verify");
    auto calls = tools_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), verify_call());
    // With sips directly after the failed check, neither cp nor ditto ran in between.
    EXPECT_EQ(calls[1].front(), "sips");
}

TEST_F(ProfileAppTest, ChangedNameOrColourRebrandsInPlace) {
    // The changes add up: the second round keeps the name "Работа" and alters only the colour,
    // which is why the last icon request is "1024 #000000 РАБОТА".
    const std::vector<std::pair<const char*, const char*>> changes = {{"name", "Работа"}, {"window_color", "#000000"}};
    for (const auto& [key, value] : changes) {
        SCOPED_TRACE(key);
        prepare();
        fs::create_directories(bundle_ / "Contents/Resources");
        // A file that is not in the source would vanish if the bundle were cloned again, so its
        // survival shows branding in place.
        write_file(bundle_ / "Contents/Resources/kept.txt", "browser data");
        tools_.clear_calls();

        profile_[key] = value;
        prepare();
        // The expected calls begin with sips, so no signature check comes first: the changed
        // metadata already decides that branding is needed.
        EXPECT_EQ(tools_.calls(), full_preparation(/*with_clone=*/false));
        EXPECT_TRUE(fs::exists(bundle_ / "Contents/Resources/kept.txt"));
        EXPECT_NE(read_file(macos_ / "profile-app.json").find(value), std::string::npos);
    }
    EXPECT_NE(copy_plist().find("<string>Работа</string>"), std::string::npos);
    EXPECT_EQ(renderer_.calls.back(), "1024 #000000 РАБОТА");
}

TEST_F(ProfileAppTest, NewSourceVersionClonesAgain) {
    prepare();
    // Gone afterwards only if the old bundle is removed before the new clone, not copied over.
    write_file(bundle_ / "Contents/stale.txt", "from the old version");
    tools_.clear_calls();

    // Nothing in the profile changes here. The new CFBundleVersion alone, differing from the
    // recorded source_version, has to bring on the clone.
    write_source_app(source_, source_plist_xml({.version = "121.0.0.1"}));
    prepare();
    EXPECT_EQ(tools_.calls(), full_preparation());
    EXPECT_FALSE(fs::exists(bundle_ / "Contents/stale.txt"));
    EXPECT_NE(copy_plist().find("<string>121.0.0.1</string>"), std::string::npos);
}

TEST_F(ProfileAppTest, FailingCpFallsBackToDittoOnACleanDestination) {
    tools_.fail("cp", 1);
    prepare();
    auto calls = tools_.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Call{"cp", "-cR", source_.string(), bundle_.string()}));
    EXPECT_EQ(calls[1], (Call{"ditto", source_.string(), bundle_.string()}));
    // ditto merges into an existing folder, so what a failed cp left at the destination has to be
    // removed before the fallback runs.
    EXPECT_FALSE(fs::exists(bundle_ / "leftover"));
    EXPECT_TRUE(fs::is_regular_file(bundle_ / "Contents/MacOS/Chromium"));
    EXPECT_TRUE(fs::exists(macos_ / "profile-app.json"));
}

TEST_F(ProfileAppTest, FailingToolNamesCommandAndStatusAndLeavesMetadataUnwritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sips", "sips -z 16 16 "},
        {"iconutil", "iconutil -c icns "},
        {"codesign-sign", "codesign --force --deep --sign - --timestamp=none "},
        {"codesign-verify", "codesign --verify --deep --strict "},
        {"lsregister", "lsregister -f "},
        {"ditto", "ditto "},
    };
    for (const auto& [key, command] : cases) {
        SCOPED_TRACE(key);
        // Each case starts without a bundle or metadata. Otherwise results of an earlier round
        // could decide which steps run.
        fs::remove_all(profile_dir_);
        // ditto is called only after cp has failed, so its own failure needs both switched on.
        if (key == "ditto") tools_.fail("cp", 1);
        tools_.fail(key, 7);
        try {
            prepare();
            ADD_FAILURE() << "no error";
        } catch (const LaunchError& error) {
            const std::string message = error.what();
            // The command must follow the opening quote directly. For sips that is the first image
            // of the list, 16 by 16.
            EXPECT_EQ(message.rfind("Команда «" + command, 0), 0u) << message;
            EXPECT_TRUE(message.ends_with("» завершилась с кодом 7.")) << message;
        }
        // The metadata file is written last, so its absence marks an unfinished preparation and
        // makes the next run start over.
        EXPECT_FALSE(fs::exists(macos_ / "profile-app.json"));
        tools_.heal(key);
        tools_.heal("cp");
    }

    // After a failure the next run repeats everything and completes.
    fs::remove_all(profile_dir_);
    tools_.fail("codesign-sign", 3);
    EXPECT_THROW(prepare(), LaunchError);
    tools_.heal("codesign-sign");
    tools_.clear_calls();
    prepare();
    // A clone is expected even though the failed run had already left a bundle, because no
    // metadata vouches for it.
    EXPECT_EQ(tools_.calls(), full_preparation());
    EXPECT_TRUE(fs::exists(macos_ / "profile-app.json"));
}

TEST_F(ProfileAppTest, ToolThatCannotStartIsAnErrorExceptXattr) {
    auto paths = tools_.runner().paths();
    paths.xattr = root_ / "missing/xattr";
    // The quarantine step may fail to start without ending the preparation, which still reaches
    // the metadata.
    ensure_macos_profile_application(profile_, profile_dir_, source_, renderer_, launch::ToolRunner(paths));
    EXPECT_TRUE(fs::exists(macos_ / "profile-app.json"));

    fs::remove_all(profile_dir_);
    // xattr is still missing in this run as well, so the preparation passes over it once more and
    // then stops at codesign.
    paths.codesign = root_ / "missing/codesign";
    try {
        ensure_macos_profile_application(profile_, profile_dir_, source_, renderer_, launch::ToolRunner(paths));
        ADD_FAILURE() << "no error";
    } catch (const LaunchError& error) {
        // A tool that cannot be started gets its own wording, distinct from the message with an
        // exit code.
        EXPECT_EQ(std::string(error.what()).rfind("Не удалось запустить codesign --force", 0), 0u) << error.what();
    }
    EXPECT_FALSE(fs::exists(macos_ / "profile-app.json"));
}

TEST_F(ProfileAppTest, MissingOrEmptyIconContainerIsAnError) {
    prepare();  // leaves a container that must not pass for the next one
    for (auto output : {StandInTools::IconutilOutput::Nothing, StandInTools::IconutilOutput::Empty}) {
        tools_.make_iconutil_write(output);
        // A different name in each round changes the metadata and forces a new icon. With the same
        // name the finished bundle would only be verified and iconutil would not run.
        profile_["name"] = output == StandInTools::IconutilOutput::Nothing ? "Новое имя" : "Другое имя";
        try {
            prepare();
            ADD_FAILURE() << "no error";
        } catch (const LaunchError& error) {
            EXPECT_STREQ(error.what(), "Не удалось создать ICNS-иконку профиля.");
        }
    }
}

TEST_F(ProfileAppTest, SourceMustBeAChromiumBundle) {
    struct Case {
        const char* folder;
        const char* identifier;
        const char* error;  // null: accepted
    };
    // Either sign is enough: a folder called Chromium.app or an identifier containing "chromium",
    // both in any letter case. The first case has neither.
    const Case cases[] = {
        {"Other.app", "com.example.browser", "Для macOS-профилей требуется Chromium runtime."},
        {"chromium.APP", "com.example.browser", nullptr},
        {"Runtime.app", "org.ChRoMiUm.Chromium", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path app = root_ / "sources" / c.folder;
        write_source_app(app, source_plist_xml({.identifier = c.identifier}));
        try {
            ensure_macos_profile_application(profile_, profile_dir_, app, renderer_, tools_.runner());
            // Reached only when nothing was thrown, so the case must be one that expects
            // acceptance.
            EXPECT_EQ(c.error, nullptr);
        } catch (const LaunchError& error) {
            // An assertion and not an expectation, because the text comparison below needs a
            // message to compare with.
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
    }

    try {
        // The folder name alone would pass, but a bundle that does not exist gets its own message.
        ensure_macos_profile_application(profile_, profile_dir_, root_ / "nowhere/Chromium.app", renderer_,
                                         tools_.runner());
        ADD_FAILURE() << "no error";
    } catch (const LaunchError& error) {
        EXPECT_STREQ(error.what(), "Встроенный Chromium runtime не найден.");
    }
}

TEST_F(ProfileAppTest, UnreadableInfoPlistIsNamedAndNothingIsTouched) {
    // Valid data in both formats, cut in half below, gives input that begins correctly and then
    // breaks off.
    const std::string valid_binary = to_binary_plist(source_plist_xml({}));
    const std::string xml = source_plist_xml({});
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"array at the top", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>"},
        {"truncated XML", xml.substr(0, xml.size() / 2)},
        {"truncated binary", valid_binary.substr(0, valid_binary.size() / 2)},
        {"neither XML nor binary", "CFBundleIdentifier = org.chromium.Chromium;"},
        {"empty file", ""},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write_file(source_ / "Contents/Info.plist", content);
        try {
            prepare();
            ADD_FAILURE() << "no error";
        } catch (const LaunchError& error) {
            EXPECT_EQ(std::string(error.what()), "Некорректный Info.plist: " + (source_ / "Contents/Info.plist").string());
        }
        // The source is parsed before any tool runs or any folder is made. Nothing is cleaned
        // between rounds, so a trace from one case would also show in the next.
        EXPECT_TRUE(tools_.calls().empty());
        EXPECT_FALSE(fs::exists(profile_dir_));
    }
}

TEST_F(ProfileAppTest, ExecutableNameMayNotLeaveTheBundle) {
    std::string xml = source_plist_xml({});
    const std::string plain = "<key>CFBundleExecutable</key><string>Chromium</string>";
    // Joined to Contents/MacOS, four steps up lead past the bundle and its parent folder, to
    // identity/evil.
    xml.replace(xml.find(plain), plain.size(), "<key>CFBundleExecutable</key><string>../../../../evil</string>");
    write_source_app(source_, xml);
    try {
        prepare();
        ADD_FAILURE() << "no error";
    } catch (const LaunchError& error) {
        // The error names the copy's Info.plist, not the source's, so this value is rejected after
        // the bundle was cloned.
        EXPECT_EQ(std::string(error.what()), "Некорректный Info.plist: " + (bundle_ / "Contents/Info.plist").string());
    }
}

TEST_F(ProfileAppTest, HostileProfileNameChangesNoToolCallAndStaysInTheProfileFolder) {
    std::string name = "\"quoted\" 'single' ../../../escape /slashes/ $(touch pwned) `x` ;";
    while (name.size() < 300) name += "я";
    profile_["name"] = name;
    // The bundle id keeps only "evilid" of this: dots, slashes and the space drop out and the
    // letters become lower case.
    profile_["id"] = "../../Evil ID";
    prepare();

    EXPECT_EQ(tools_.calls(), full_preparation());
    // The first 40 bytes are plain ASCII, so the cut cannot split a two-byte Cyrillic letter.
    // Their quotes appear unescaped in the XML text.
    EXPECT_NE(copy_plist().find(name.substr(0, 40)), std::string::npos);
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(root_)) top.push_back(entry.path().filename());
    // directory_iterator gives no particular order, so the names are sorted before the comparison.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<fs::path>{"profiles", "runtime", "tools"}));
    // The one entry is the profile folder handed in by the fixture; neither the name nor the id
    // may create another beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "profiles"), fs::directory_iterator()), 1);
    EXPECT_TRUE(launch::profile_bundle_id(profile_).ends_with(".profile.evilid"));
}

TEST(ProfileAppNames, DisplayNameAndBundleId) {
    const std::string prefix = std::string(build::REVERSE_DOMAIN_PREFIX) + ".profile.";
    struct Case {
        json profile;
        std::string display_name;
        std::string bundle_id;
    };
    // Line breaks in a name become spaces and the ends are trimmed. An id keeps only ASCII letters
    // and digits, in lower case, so "ab-CD_ef.12" gives abcdef12 and "Ёжик" leaves nothing and
    // falls back to "profile". The number 42 is accepted as a name, and the whole bundle id,
    // prefix included, is cut at 255 bytes.
    const std::vector<Case> cases = {
        {{{"id", "0123ABCDef"}, {"name", "Работа"}}, "Работа", prefix + "0123abcdef"},
        {{{"id", "ab-CD_ef.12"}, {"name", "Первая\nвторая\n"}}, "Первая вторая", prefix + "abcdef12"},
        {{{"id", "--__.."}, {"name", " \n \t"}}, "Профиль", prefix + "profile"},
        {{{"id", "Ёжик"}}, "Профиль", prefix + "profile"},
        {json::object(), "Профиль", prefix + "profile"},
        {{{"id", std::string(300, 'A')}, {"name", 42}}, "42", (prefix + std::string(300, 'a')).substr(0, 255)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile.dump());
        EXPECT_EQ(launch::profile_display_name(c.profile), c.display_name);
        EXPECT_EQ(launch::profile_bundle_id(c.profile), c.bundle_id);
    }
}

}  // namespace
}  // namespace bexlor::test

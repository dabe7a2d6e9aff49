#include "profiles/icon_renderer_qt.h"
#include "profiles/profile_identity.h"

#include "qt_gui.h"
#include "test_support.h"

#include <QByteArray>
#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace bexlor::profiles {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

uint32_t read_le(const std::string& bytes, std::size_t offset, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

class IconFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensure_gui_application(); }
    bexlor::test::TempDir dir_;
    QtIconRenderer renderer_;
};

TEST_F(IconFileTest, SevenPngImagesBehindTheExactHeader) {
    const fs::path path = dir_ / "identity" / "profile.ico";
    ASSERT_EQ(generate_profile_icon(path, "#12ab34", "Мой профиль", renderer_), path);
    EXPECT_FALSE(fs::exists(dir_ / "identity" / "profile.tmp"));
    const std::string bytes = bexlor::test::read_file(path);
    ASSERT_GE(bytes.size(), 118U);
    EXPECT_EQ(read_le(bytes, 0, 2), 0U);
    EXPECT_EQ(read_le(bytes, 2, 2), 1U);
    EXPECT_EQ(read_le(bytes, 4, 2), 7U);
    std::size_t expected_offset = 118;
    for (std::size_t i = 0; i < ICON_SIZES.size(); ++i) {
        SCOPED_TRACE(ICON_SIZES[i]);
        const std::size_t entry = 6 + 16 * i;
        const uint32_t dimension = ICON_SIZES[i] == 256 ? 0U : static_cast<uint32_t>(ICON_SIZES[i]);
        EXPECT_EQ(read_le(bytes, entry, 1), dimension);
        EXPECT_EQ(read_le(bytes, entry + 1, 1), dimension);
        EXPECT_EQ(read_le(bytes, entry + 2, 2), 0U);
        EXPECT_EQ(read_le(bytes, entry + 4, 2), 1U);
        EXPECT_EQ(read_le(bytes, entry + 6, 2), 32U);
        const uint32_t size = read_le(bytes, entry + 8, 4);
        EXPECT_EQ(read_le(bytes, entry + 12, 4), expected_offset);
        ASSERT_LE(expected_offset + size, bytes.size());
        QImage image;
        ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(bytes.data() + expected_offset),
                                       static_cast<int>(size), "PNG"));
        EXPECT_EQ(image.width(), ICON_SIZES[i]);
        EXPECT_EQ(image.height(), ICON_SIZES[i]);
        EXPECT_TRUE(image.hasAlphaChannel());
        expected_offset += size;
    }
    EXPECT_EQ(expected_offset, bytes.size());
}

TEST_F(IconFileTest, TileInProfileColourOnTransparentCorners) {
    const std::string png = renderer_.render_png(256, "#12AB34", "B");
    QImage image;
    ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(255, 255)), 0);
    EXPECT_EQ(QColor(image.pixel(30, 128)), QColor("#12AB34"));
    // Some white text is drawn in the middle.
    bool white = false;
    for (int x = 96; x < 160 && !white; ++x) white = QColor(image.pixel(x, 128)) == QColor(Qt::white);
    EXPECT_TRUE(white);
}

TEST_F(IconFileTest, FailedWriteKeepsThePreviousIcon) {
    const fs::path path = dir_ / "identity" / "profile.ico";
    generate_profile_icon(path, "#000000", "A", renderer_);
    const std::string before = bexlor::test::read_file(path);
    fs::create_directory(dir_ / "identity" / "profile.tmp");  // the temporary file cannot be made
    EXPECT_THROW(generate_profile_icon(path, "#FFFFFF", "B", renderer_), fs::filesystem_error);
    EXPECT_EQ(bexlor::test::read_file(path), before);
}

struct FileStamp {
    ino_t inode;
    timespec modified;
};

FileStamp stamp(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return {info.st_ino, info.st_mtim};
}

bool same(const FileStamp& a, const FileStamp& b) {
    return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

TEST_F(IconFileTest, EnsureIdentityFillsTheRecordOnceAndDrawsOnce) {
    Json profile = {{"id", "0123abcd-ef"}, {"name", "  Мой профиль 2 "}, {"window_color", "#12ab34"}};
    const IdentityUpdate first = ensure_profile_identity(profile, dir_.path(), renderer_);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.icon_path, dir_ / "identity" / "profile.ico");
    EXPECT_EQ(profile["window_color"], "#12AB34");
    EXPECT_EQ(profile["window_icon_text"], "МОЙПРОФИ");
    EXPECT_EQ(profile["windows_app_id"], "Bexlor.Browser.Profile.0123abcd-ef");
    EXPECT_EQ(profile["identity_version"], 3);
    EXPECT_EQ(profile["window_icon"], "identity/profile.ico");
    ASSERT_TRUE(fs::exists(first.icon_path));

    const FileStamp drawn = stamp(first.icon_path);
    const Json settled = profile;
    const IdentityUpdate second = ensure_profile_identity(profile, dir_.path(), renderer_);
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(profile, settled);
    EXPECT_TRUE(same(stamp(second.icon_path), drawn));

    // A colour change alone is stored but not drawn unless forced.
    profile["window_color"] = "#abcdef";
    EXPECT_TRUE(ensure_profile_identity(profile, dir_.path(), renderer_).changed);
    EXPECT_TRUE(same(stamp(first.icon_path), drawn));
    EXPECT_FALSE(ensure_profile_identity(profile, dir_.path(), renderer_, true).changed);
    EXPECT_FALSE(same(stamp(first.icon_path), drawn));
}

TEST_F(IconFileTest, EnsureIdentityRedrawsAndRepairs) {
    const struct {
        const char* label;
        Json profile;
        bool redraw;
    } cases[] = {
        {"old identity version", {{"id", "p1"}, {"name", "A"}, {"window_color", "#000000"}, {"window_icon_text", "A"},
                                  {"windows_app_id", "kept"}, {"identity_version", 2}, {"window_icon", "identity/profile.ico"}}, true},
        {"renamed", {{"id", "p1"}, {"name", "New"}, {"window_color", "#000000"}, {"window_icon_text", "A"},
                     {"windows_app_id", "kept"}, {"identity_version", 3}, {"window_icon", "identity/profile.ico"}}, true},
        {"wrong member types", {{"id", "p1"}, {"name", "A"}, {"window_color", 5}, {"window_icon_text", "A"},
                                {"windows_app_id", "kept"}, {"identity_version", 3}, {"window_icon", 7}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bexlor::test::TempDir root;
        Json profile = c.profile;
        ensure_profile_identity(profile, root.path(), renderer_, true);
        Json again = c.profile;
        const FileStamp drawn = stamp(root / "identity" / "profile.ico");
        EXPECT_TRUE(ensure_profile_identity(again, root.path(), renderer_).changed);
        EXPECT_EQ(!same(stamp(root / "identity" / "profile.ico"), drawn), c.redraw);
        EXPECT_EQ(again["windows_app_id"], "kept");
        EXPECT_EQ(again["window_icon"], "identity/profile.ico");
        EXPECT_EQ(again["identity_version"], 3);
    }
}

TEST_F(IconFileTest, EnsureIdentityNameFallbacks) {
    const struct {
        Json name;
        const char* icon_text;
    } cases[] = {{nullptr, "ПРОФИЛЬ"}, {"   ", "ПРОФИЛЬ"}, {"?!", "B"}, {12, "12"}, {Json::object(), "ПРОФИЛЬ"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.dump());
        Json profile = {{"id", 42}, {"windows_app_id", "  "}};
        if (!c.name.is_null()) profile["name"] = c.name;
        ensure_profile_identity(profile, dir_.path(), renderer_);
        EXPECT_EQ(profile["window_icon_text"], c.icon_text);
        EXPECT_EQ(profile["windows_app_id"], "Bexlor.Browser.Profile.42");
    }
    Json not_a_record = Json::array();
    EXPECT_THROW(ensure_profile_identity(not_a_record, dir_.path(), renderer_), std::invalid_argument);
}

}  // namespace
}  // namespace bexlor::profiles

// Draws the program's own icons: assets/bexlor.ico (every ICO size) and assets/tovane-macos.png.
// Usage: bexlor-make-icons <assets directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "profiles/profile_identity.h"

namespace {

// An orange tile with a dark "T", the brand's accent on its darkest surface colour.
QImage draw_icon(int size, double margin_ratio) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so the area outside the rounded tile must be cleared
    // first.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    // All measures follow from the size, so the icons share one shape. For 1024 and 0.1 the margin
    // is 102.4, the tile 819.2 wide, its corner radius about 180 and the letter 589 pixels high
    // after truncation.
    const double margin = size * margin_ratio;
    const QRectF tile(margin, margin, size - 2 * margin, size - 2 * margin);
    QLinearGradient gradient(tile.topLeft(), tile.bottomRight());
    gradient.setColorAt(0.0, QColor("#ff8a2a"));
    gradient.setColorAt(1.0, QColor("#e85f00"));
    QPainterPath path;
    path.addRoundedRect(tile, tile.width() * 0.22, tile.height() * 0.22);
    painter.fillPath(path, gradient);

    QFont font("DejaVu Sans");
    font.setBold(true);
    font.setPixelSize(static_cast<int>(tile.height() * 0.72));
    painter.setFont(font);
    painter.setPen(QColor("#080808"));
    painter.drawText(tile, Qt::AlignCenter, "T");
    return image;
}

std::string png_bytes(const QImage& image) {
    QByteArray bytes;
    // The buffer writes straight into bytes, which must therefore outlive it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

void write(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open also sets the stream's error state and turns the write into a no-op, so this
    // one check covers both.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <assets directory>\n", argv[0]);
        return 2;
    }
    // Qt's font system needs the application object, so it must exist before draw_icon draws text.
    QGuiApplication app(argc, argv);
    const std::filesystem::path assets = argv[1];
    std::filesystem::create_directories(assets);
    try {
        std::vector<std::string> pngs;
        // With no margin the tile fills the whole image. The PNGs are handed to build_icon_file in
        // the order of ICON_SIZES.
        for (int size : bexlor::profiles::ICON_SIZES) {
            pngs.push_back(png_bytes(draw_icon(size, 0.0)));
        }
        write(assets / "bexlor.ico", bexlor::profiles::build_icon_file(pngs));
        // macOS icons leave a margin around the tile, as the system's own do.
        write(assets / "tovane-macos.png", png_bytes(draw_icon(1024, 0.1)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        // Exit code 1 means drawing or writing failed; 2 is kept for wrong usage.
        return 1;
    }
    return 0;
}

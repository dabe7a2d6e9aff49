/*
 * Draws an icon into a transparent square image and returns it encoded as PNG. The tile comes
 * first, then a faint highlight along its edge, then the centred text, each painted over the one
 * before. Nearly all measures are fractions of the requested size, with lower limits that keep
 * small icons visible.
 */
#include "profiles/icon_renderer_qt.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace bexlor::profiles {

namespace {

#ifdef Q_OS_MACOS
constexpr const char* ICON_FONT = "Arial";
#else
constexpr const char* ICON_FONT = "Segoe UI";
#endif

// Picks the font size as a fraction of the icon size from the longest line. Lengths are counted in
// code points, so a character outside the BMP counts as one, not as two UTF-16 units. Empty text
// gets the single-character scale.
double text_scale(const QString& display) {
    const QStringList lines = display.split('\n');
    qsizetype longest = 0;
    for (const QString& line : lines) longest = std::max(longest, line.toUcs4().size());
    double scale = longest <= 1 ? 0.5 : longest == 2 ? 0.43 : longest == 3 ? 0.35 : 0.28;
    // Several lines must share the height, so they are capped at 0.27 however short they are.
    if (lines.size() > 1) scale = std::min(scale, 0.27);
    return scale;
}

}  // namespace

std::string render_icon_png(int size, std::string_view color, std::string_view text) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        // Fonts and painting need the GUI application; without it Qt aborts the process.
        throw IconError("Не удалось нарисовать иконку: графическая подсистема не запущена.");
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The painter lives in this inner block so that it has finished with the image before the
        // image is saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setRenderHint(QPainter::TextAntialiasing, true);

        // At size 256 the margin is 11.52 pixels; at size 16 it would be 0.72 and is raised to 1.
        const double inset = std::max(1.0, size * 0.045);
        const QRectF tile(inset, inset, size - 2 * inset, size - 2 * inset);
        const double radius = size * 0.19;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QString::fromUtf8(color.data(), static_cast<qsizetype>(color.size()))));
        painter.drawRoundedRect(tile, radius, radius);

        QPen highlight(QColor(255, 255, 255, 42));
        highlight.setWidthF(std::max(1.0, size * 0.025));
        painter.setPen(highlight);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(tile.adjusted(1, 1, -1, -1), radius, radius);

        const std::string formatted = format_icon_text(text);
        const QString display = QString::fromUtf8(formatted.data(), static_cast<qsizetype>(formatted.size()));
        QFont font(QString::fromLatin1(ICON_FONT));
        font.setWeight(QFont::Black);
        // Two characters at size 256 give 256 * 0.43 = 110 pixels after truncation; four at size
        // 16 give 4.
        font.setPixelSize(std::max(4, static_cast<int>(size * text_scale(display))));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, display);
    }

    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) throw IconError("Не удалось создать буфер иконки.");
    if (!image.save(&buffer, "PNG")) throw IconError("Не удалось сгенерировать PNG для иконки.");
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace bexlor::profiles

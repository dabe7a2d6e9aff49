// Paints profile icons with QPainter on an off-screen image. Needs a QGuiApplication (fonts).
#pragma once

#include "profiles/profile_identity.h"

#include <string>
#include <string_view>

namespace bexlor::profiles {

/// PNG bytes of one `size` × `size` icon: a rounded tile in `color` with `text` in white.
/// Throws IconError.
std::string render_icon_png(int size, std::string_view color, std::string_view text);

class QtIconRenderer final : public IconRenderer {
public:
    std::string render_png(int size, std::string_view color, std::string_view text) const override {
        return render_icon_png(size, color, text);
    }
};

}  // namespace bexlor::profiles

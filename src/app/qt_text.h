// The one place where UTF-8 strings of the core become QString and back.
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace bexlor::app {

inline QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace bexlor::app

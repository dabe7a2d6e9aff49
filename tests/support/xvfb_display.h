// A virtual X display for tests that start real windowed programs.
#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace bexlor::test {

/// Uses $DISPLAY when it is set; otherwise starts Xvfb on a free display number with one screen
/// of `screen` (width x height x depth) and stops it at the end. `name()` is empty when neither
/// is possible.
class XvfbDisplay {
public:
    explicit XvfbDisplay(const std::string& screen = "1280x800x24");
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::optional<platform::Process> server_;
};

}  // namespace bexlor::test

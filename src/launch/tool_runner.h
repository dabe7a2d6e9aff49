// The system tools the macOS profile application is built with, started from argument vectors
// and waited for. Their paths are fields so that tests can point them at stand-ins.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bexlor::launch {

struct ToolPaths {
    std::filesystem::path cp = "/bin/cp";
    std::filesystem::path ditto = "/usr/bin/ditto";
    std::filesystem::path sips = "/usr/bin/sips";
    std::filesystem::path iconutil = "/usr/bin/iconutil";
    std::filesystem::path codesign = "/usr/bin/codesign";
    std::filesystem::path xattr = "/usr/bin/xattr";
    std::filesystem::path lsregister =
        "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
    std::filesystem::path open = "/usr/bin/open";
    std::filesystem::path ps = "/bin/ps";
};

enum class ToolOutput {
    Inherit,        // the tool writes to our own standard streams
    DiscardStdout,  // standard output dropped, errors still shown
    DiscardAll,     // both dropped
    Capture,        // standard output returned as text
};

struct ToolResult {
    int status = 0;
    std::string output;  // standard output, with ToolOutput::Capture only
};

class ToolRunner {
public:
    explicit ToolRunner(ToolPaths paths = {}) : paths_(std::move(paths)) {}

    const ToolPaths& paths() const { return paths_; }

    /// Runs `tool` with `arguments` and waits for it. Throws LaunchError when it cannot be started.
    ToolResult run(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                   ToolOutput output = ToolOutput::Inherit) const;

    /// The same, but a non-zero exit status is a LaunchError naming the command and the status.
    ToolResult run_checked(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                           ToolOutput output = ToolOutput::Inherit) const;

private:
    ToolPaths paths_;
};

}  // namespace bexlor::launch

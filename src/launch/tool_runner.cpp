/*
 * Runs an external tool, waits for it to end and returns its exit status, with its standard output
 * if asked. The output mode decides how the child's streams are set up; Capture sends standard
 * output to a temporary file that is read back after the exit. run leaves a non-zero status to the
 * caller, while run_checked builds on it and throws.
 */
#include "launch/tool_runner.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "launch/launch_error.h"
#include "platform/process.h"
#include "profiles/random_ids.h"

namespace bexlor::launch {

namespace fs = std::filesystem;

namespace {

// For error messages only: the folder is dropped and nothing is quoted, so /usr/bin/sips with -z
// and 16 reads "sips -z 16".
std::string command_text(const fs::path& tool, const std::vector<std::string>& arguments) {
    std::string text = tool.filename().string();
    for (const auto& argument : arguments) text += " " + argument;
    return text;
}

/// A file of our own for a tool's output, created exclusively and removed afterwards.
class CaptureFile {
public:
    CaptureFile() {
        path_ = fs::temp_directory_path() / ("bexlor-tool-" + profiles::random_hex(12) + ".out");
        // The "x" makes creation fail if the name exists, so a file that is already there is not
        // reused. The handle is closed at once because only the reserved path is needed.
        std::FILE* file = std::fopen(path_.c_str(), "wx");
        if (file == nullptr) throw LaunchError("Не удалось создать временный файл: " + path_.string());
        std::fclose(file);
    }
    ~CaptureFile() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove(path_, ec);
    }
    // A copy would make two destructors remove the same path.
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    const fs::path& path() const { return path_; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path path_;
};

}  // namespace

ToolResult ToolRunner::run(const fs::path& tool, const std::vector<std::string>& arguments, ToolOutput output) const {
    // Each argument stays a separate element, so spaces in one need no quoting.
    std::vector<std::string> argv = {tool.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    platform::ProcessOptions options;
    // Declared outside the switch so the file outlives the process and the read, and is removed on
    // every way out, including a throw.
    std::optional<CaptureFile> capture;
    switch (output) {
        case ToolOutput::Inherit:
            break;
        case ToolOutput::DiscardStdout:
            options.std_out = platform::StdStream::Discard;
            break;
        case ToolOutput::DiscardAll:
            options.std_out = platform::StdStream::Discard;
            options.std_err = platform::StdStream::Discard;
            break;
        case ToolOutput::Capture:
            capture.emplace();
            options.std_out_file = capture->path();
            break;
    }

    ToolResult result;
    try {
        auto process = platform::Process::start(argv, options);
        result.status = process.wait();
    } catch (const platform::ProcessError& error) {
        throw LaunchError("Не удалось запустить " + command_text(tool, arguments) + ": " + error.what());
    }
    // Read only after wait has returned, when the tool has finished writing.
    if (capture) result.output = capture->read();
    return result;
}

ToolResult ToolRunner::run_checked(const fs::path& tool, const std::vector<std::string>& arguments,
                                   ToolOutput output) const {
    ToolResult result = run(tool, arguments, output);
    // The throw discards the result, so captured output of a failed command does not reach the
    // caller.
    if (result.status != 0) {
        throw LaunchError("Команда «" + command_text(tool, arguments) + "» завершилась с кодом " +
                          std::to_string(result.status) + ".");
    }
    return result;
}

}  // namespace bexlor::launch

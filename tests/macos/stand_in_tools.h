// Stand-ins for the macOS tools: shell scripts that record their argument vectors in one log and
// do the least the code relies on (copy a bundle, write an image, print a process list).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "launch/tool_runner.h"

namespace bexlor::test {

using Call = std::vector<std::string>;  // tool name, then its arguments

class StandInTools {
public:
    explicit StandInTools(std::filesystem::path dir);

    launch::ToolRunner runner() const;

    /// Every run since the last clear, in order.
    std::vector<Call> calls() const;
    std::vector<Call> calls_except_ps() const;
    void clear_calls() const;

    /// Makes the tool exit with `status`; `key` is the tool's name, or "codesign-sign" /
    /// "codesign-verify" for one use of codesign. A failing cp leaves a partial copy behind.
    void fail(const std::string& key, int status) const;
    void heal(const std::string& key) const;

    /// iconutil succeeds without writing the container, or writes an empty one.
    enum class IconutilOutput { Nothing, Empty };
    void make_iconutil_write(IconutilOutput output) const;

    /// What ps prints, and the rows that `open` adds to it.
    void set_process_table(const std::string& rows) const;
    void set_rows_added_by_open(const std::string& rows) const;

private:
    std::filesystem::path dir_;
};

}  // namespace bexlor::test

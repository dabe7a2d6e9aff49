/*
 * Writes one small shell script per macOS tool and hands their paths to the code under test
 * through a ToolRunner. The scripts and this class share state only through files in one
 * directory: each run appends its arguments to a log, and marker files tell a script to fail, to
 * write nothing or to print given rows. Those files are read when a script runs, so a test can
 * change the behaviour between calls on the same runner. Reading the log back gives the calls in
 * order.
 */
#include "stand_in_tools.h"

#include <fstream>
#include <sstream>

#include "test_support.h"

namespace bexlor::test {

namespace fs = std::filesystem;

namespace {

/// The body of each stand-in after the call has been logged and a failure switched on for it
/// (`$failing`) has ended it; cp handles its own failure to leave a partial copy.
struct Script {
    // Also the file name under bin and, except for codesign, the key that switches a failure on.
    const char* name;
    const char* body;
};

// The positional parameters follow the argument order the callers use: cp has an option before
// source and target, while sips takes its input fourth and its output sixth. A changed command
// line in the caller needs a change here.
constexpr Script SCRIPTS[] = {
    {"cp", "if [ -n \"$failing\" ]; then mkdir -p \"$3\"; echo partial > \"$3/leftover\"; exit \"$failing\"; fi\n"
           "exec /bin/cp -R \"$2\" \"$3\"\n"},
    {"ditto", "exec /bin/cp -R \"$1\" \"$2\"\n"},
    {"sips", "exec /bin/cp \"$4\" \"$6\"\n"},
    {"iconutil", "if [ -f \"$dir/icns-none\" ]; then exit 0; fi\n"
                 "if [ -f \"$dir/icns-empty\" ]; then : > \"$5\"; else cat \"$3\"/*.png > \"$5\"; fi\n"},
    {"codesign", ""},
    {"xattr", "exit 1\n"},  // no quarantine flag on these copies: the real tool fails the same way
    {"lsregister", ""},
    {"open", "if [ -f \"$dir/open-rows\" ]; then cat \"$dir/open-rows\" >> \"$dir/ps-table\"; fi\n"},
    {"ps", "if [ -f \"$dir/ps-table\" ]; then cat \"$dir/ps-table\"; fi\n"},
};

std::string script_text(const fs::path& dir, const std::string& name, const std::string& body) {
    std::string key = "key=" + name + "\n";
    // Signing and verifying run the same tool, so the first argument decides which of the two
    // failure keys applies.
    if (name == "codesign") key = "if [ \"$1\" = --force ]; then key=codesign-sign; else key=codesign-verify; fi\n";
    // Logging comes before the failure check, so failed runs are recorded too. Fields are joined
    // with the unit separator (octal 037), which keeps arguments with spaces whole; a record ends
    // at the newline, so arguments must not contain one.
    return "#!/bin/sh\n"
           "dir='" + dir.string() + "'\n"
           "{ printf '%s' " + name + "; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; } "
           ">> \"$dir/calls.log\"\n" +
           key +
           "failing=\n"
           "if [ -f \"$dir/fail-$key\" ]; then failing=$(cat \"$dir/fail-$key\"); fi\n"
           "if [ -n \"$failing\" ] && [ \"$key\" != cp ]; then exit \"$failing\"; fi\n" +
           body;
}

}  // namespace

StandInTools::StandInTools(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "bin");
    for (const auto& script : SCRIPTS) {
        const fs::path path = dir_ / "bin" / script.name;
        write_file(path, script_text(dir_, script.name, script.body));
        // Sets the mode to 0700; without the execute bit the scripts could not be started.
        fs::permissions(path, fs::perms::owner_all);
    }
}

launch::ToolRunner StandInTools::runner() const {
    const fs::path bin = dir_ / "bin";
    launch::ToolPaths paths;
    paths.cp = bin / "cp";
    paths.ditto = bin / "ditto";
    paths.sips = bin / "sips";
    paths.iconutil = bin / "iconutil";
    paths.codesign = bin / "codesign";
    paths.xattr = bin / "xattr";
    paths.lsregister = bin / "lsregister";
    paths.open = bin / "open";
    paths.ps = bin / "ps";
    return launch::ToolRunner(paths);
}

std::vector<Call> StandInTools::calls() const {
    std::vector<Call> calls;
    // Before the first run there is no log; the stream then fails to open, the loop is skipped and
    // the result is empty.
    std::ifstream in(dir_ / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
        Call call;
        std::string field;
        std::istringstream fields(line);
        while (std::getline(fields, field, '\x1f')) call.push_back(field);
        calls.push_back(call);
    }
    return calls;
}

std::vector<Call> StandInTools::calls_except_ps() const {
    std::vector<Call> result;
    for (auto& call : calls()) {
        // Each record starts with the tool's name, so there is a first element to compare.
        if (call.front() != "ps") result.push_back(call);
    }
    return result;
}

void StandInTools::clear_calls() const { fs::remove(dir_ / "calls.log"); }

void StandInTools::fail(const std::string& key, int status) const {
    // Any text in the file counts as a failure switched on, even "0": the script then exits with 0
    // without running its body.
    write_file(dir_ / ("fail-" + key), std::to_string(status));
}

void StandInTools::heal(const std::string& key) const { fs::remove(dir_ / ("fail-" + key)); }

void StandInTools::make_iconutil_write(IconutilOutput output) const {
    // Both markers go first, because the script tests icns-none before icns-empty and a leftover
    // would win.
    fs::remove(dir_ / "icns-none");
    fs::remove(dir_ / "icns-empty");
    write_file(dir_ / (output == IconutilOutput::Nothing ? "icns-none" : "icns-empty"), "");
}

// The rows should end with a newline, since `open` appends its own directly after them.
void StandInTools::set_process_table(const std::string& rows) const { write_file(dir_ / "ps-table", rows); }

void StandInTools::set_rows_added_by_open(const std::string& rows) const { write_file(dir_ / "open-rows", rows); }

}  // namespace bexlor::test

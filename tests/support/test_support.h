// Small helpers shared by the test binaries.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace bexlor::test {

/// A fresh directory under the system temp dir, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

/// True once 127.0.0.1:port accepts a connection, false after `timeout`.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

/// Full path of a program on the search path or in the usual sbin folders; empty if absent.
std::filesystem::path find_program(std::string_view name);

/// Ends a child and reaps it: at once (SIGKILL), or `politely` (SIGTERM, so it can tidy up)
/// with SIGKILL after 5 s. Never throws.
void end_process(platform::Process& process, bool politely = false);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);

/// Writes `bin_dir`/chromium: a script that starts `chromium` quietly and, since the tests may
/// run as root, without its sandbox, passing on its arguments. Put `bin_dir` first on PATH.
void write_chromium_wrapper(const std::filesystem::path& bin_dir, const std::filesystem::path& chromium);

/// True in a Windows program that Wine runs, for the few system behaviours Wine does not have.
bool running_under_wine();

/// Keeps a file from being replaced or moved while it lives, as another program might: a non-empty
/// folder of that name on POSIX, the file held open without sharing on Windows (which reads a folder
/// in a file's place as unreadable and sets it aside).
class BlockedPath {
public:
    explicit BlockedPath(std::filesystem::path path);
    ~BlockedPath();
    BlockedPath(const BlockedPath&) = delete;
    BlockedPath& operator=(const BlockedPath&) = delete;

private:
    std::filesystem::path path_;
    void* handle_ = nullptr;
};

/// Sets an environment variable (as the system's own environment, which children inherit) for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // null: unset
    ScopedEnv(std::string name, const std::filesystem::path& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace bexlor::test

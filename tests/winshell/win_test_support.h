// Helpers for tests that run as Windows programs (under Wine here).
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/wait_until.h"

namespace bexlor::wintest {

/// The folder of the running test program, where its helper programs are built.
inline std::filesystem::path own_directory() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return std::filesystem::path(path).parent_path();
}

/// Wine implements some shell calls as accepting stubs (per-window and per-link property
/// stores keep nothing, icons do not cross processes, a shell start returns no process, taskkill
/// has no /T); tests
/// check those results only on Windows itself.
inline bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

/// A fresh folder under the system temp folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("bexlor-test-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Sets an environment variable as a program started with it has it (the C runtime's wide and
/// ANSI copies and the process environment), or unsets it; puts the old value back at the end.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::wstring name, const std::optional<std::wstring>& value) : name_(std::move(name)) {
        if (const wchar_t* old = ::_wgetenv(name_.c_str())) old_ = old;
        ::_wputenv_s(name_.c_str(), value ? value->c_str() : L"");
    }
    ~ScopedEnvironment() { ::_wputenv_s(name_.c_str(), old_ ? old_->c_str() : L""); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

/// A one-image 16x16 32-bit icon file, filled with one colour.
inline void write_icon(const std::filesystem::path& path, std::uint32_t bgra = 0xff2080e0) {
    auto u16 = [](std::vector<char>& out, std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    };
    auto u32 = [&](std::vector<char>& out, std::uint32_t v) {
        u16(out, static_cast<std::uint16_t>(v & 0xffff));
        u16(out, static_cast<std::uint16_t>(v >> 16));
    };
    const std::uint32_t pixels = 16 * 16 * 4;
    const std::uint32_t mask = 16 * 4;  // 1 bit per pixel, rows padded to 4 bytes
    const std::uint32_t image_size = 40 + pixels + mask;
    std::vector<char> out;
    u16(out, 0);
    u16(out, 1);
    u16(out, 1);  // ICONDIR: one image
    out.push_back(16);
    out.push_back(16);
    out.push_back(0);
    out.push_back(0);
    u16(out, 1);
    u16(out, 32);
    u32(out, image_size);
    u32(out, 6 + 16);
    u32(out, 40);  // BITMAPINFOHEADER, height doubled for the mask
    u32(out, 16);
    u32(out, 32);
    u16(out, 1);
    u16(out, 32);
    u32(out, 0);
    u32(out, pixels + mask);
    u32(out, 0);
    u32(out, 0);
    u32(out, 0);
    u32(out, 0);
    for (int i = 0; i < 16 * 16; ++i) u32(out, bgra);
    out.insert(out.end(), mask, '\0');
    std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The SHA-256 of a file in lower-case hexadecimal, as the update helper expects it; empty
/// when the system cannot compute it. Link bcrypt to use it.
inline std::string sha256_of(const std::filesystem::path& path) {
    std::string data = read_text(path);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32] = {};
    bool ok = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
              ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
              ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0) == 0 &&
              ::BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return {};
    std::string hex;
    for (unsigned char byte : digest) {
        static const char* HEX = "0123456789abcdef";
        hex += HEX[byte >> 4];
        hex += HEX[byte & 0xf];
    }
    return hex;
}

}  // namespace bexlor::wintest

// Child process of the store tests: saves lists while the parent kills it, saves once under
// limits (another user, a small file-size limit) and reports how that went in its exit code, or
// runs as the next start of the program would against a data root and reports what it found.
#include "accounts/token_storage.h"
#include "profiles/proxy_password.h"
#include "profiles/storage.h"
#include "sample_lists.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win_text.h"
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int SAVED = 0;
constexpr int FILE_SYSTEM_ERROR = 3;
constexpr int OTHER_ERROR = 4;
constexpr int USAGE = 64;

/// One start: opens the lists and the vault, then saves a change (and the new password of the
/// second proxy, when given), and a new token when the old one could not be opened. Each step's outcome is one line of `report`.
int run_once(bexlor::profiles::ProfileStore& store, std::ostream& report, const char* new_password) {
    using namespace bexlor;
    using namespace bexlor::profiles;
    const auto step = [&](const char* name, const auto& action) {
        try {
            action();
            return true;
        } catch (const std::exception& error) {
            report << name << "_error " << error.what() << "\n";
            return false;
        }
    };
    RecordList proxies;
    RecordList profiles;
    if (!step("load", [&] { proxies = store.load_proxies(); profiles = store.load_profiles(); })) return SAVED;
    for (const Record& proxy : proxies) {
        const Record& config = proxy["config"];
        report << "proxy " << proxy["id"].get<std::string>() << " "
               << (password_unavailable(config) ? "unavailable" : "password=" + config.value("password", std::string()))
               << "\n";
    }
    const accounts::ProtectedTokenStore vault(store.data_root() / "credentials");
    const std::string token = vault.load("acct");
    report << "token=" << token << "\n";

    if (!proxies.empty()) proxies[0]["name"] = "edited";
    if (new_password != nullptr && proxies.size() > 1) proxies[1]["config"]["password"] = new_password;
    for (Record& profile : profiles) profile["selected"] = !profile.value("selected", false);
    if (step("save", [&] { store.save_proxies(proxies); store.save_profiles(profiles); })) report << "saved\n";
    // Without a token the user signs in again, and the new token is kept.
    if (token.empty() && step("vault", [&] { vault.save("acct", "token-2"); })) report << "vault_saved\n";
    return SAVED;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace bexlor::profiles;
    const char* data_root = std::getenv("BEXLOR_DATA_DIR");  // the parent's
    if (argc < 3 || data_root == nullptr) return USAGE;
    const std::string mode = argv[1];
    try {
#ifdef _WIN32
        if (mode == "hold" && argc >= 6) {
            // Holds file `argv[2]` open as a scanner or sync tool would: reading, letting others
            // read ("read") or nothing ("none"), for `argv[4]` ms; `argv[5]` appears once it holds.
            const DWORD share = std::string(argv[3]) == "read" ? FILE_SHARE_READ : 0;
            const std::filesystem::path path(argv[2]);
            const bexlor::platform::win::UniqueHandle file(::CreateFileW(
                path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file.valid()) return OTHER_ERROR;
            std::ofstream{argv[5]}.flush();
            ::Sleep(static_cast<DWORD>(std::stoul(argv[4])));
            return SAVED;
        }
#endif
        // Every other mode works on the lists of account `argv[2]`.
        ProfileStore store(data_root, argv[2]);
        if (mode == "loop" && argc >= 4) {
            // Alternates two lists of different sizes until killed; `argv[3]` appears once the
            // lists are built, so the parent's kill lands among the saves, not in start-up.
            const RecordList a = test::sample_profiles(150, "a");
            const RecordList b = test::sample_profiles(300, "b");
            std::ofstream{argv[3]}.flush();
            for (long i = 0; i < 1000000; ++i) store.save_profiles(i % 2 ? a : b);
            return SAVED;
        }
        if (mode == "save-once" && argc >= 4) {
#ifndef _WIN32  // the limits are POSIX; the Windows tests save without them
            for (int i = 4; i < argc; ++i) {
                const std::string option = argv[i];
                if (option == "--unprivileged" && ::geteuid() == 0) {
                    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return USAGE;
                } else if (option == "--file-size-limit" && i + 1 < argc) {
                    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
                    const rlimit limit{std::stoul(argv[i + 1]), std::stoul(argv[i + 1])};
                    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return USAGE;
                    ++i;
                }
            }
#endif
            store.save_profiles(test::sample_profiles(std::stoi(argv[3]), "c"));
            return SAVED;
        }
        if (mode == "run" && argc >= 4) {
            std::ofstream report(argv[3]);
            return run_once(store, report, argc > 4 ? argv[4] : nullptr);
        }
    } catch (const std::filesystem::filesystem_error&) {
        return FILE_SYSTEM_ERROR;
    } catch (...) {
        return OTHER_ERROR;
    }
    return USAGE;
}

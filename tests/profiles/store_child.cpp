// Child process of the store tests: saves lists while the parent kills it, or saves once under
// limits (another user, a small file-size limit) and reports how that went in its exit code.
#include "profiles/storage.h"
#include "sample_lists.h"

#ifndef _WIN32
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

}  // namespace

int main(int argc, char** argv) {
    using namespace bexlor::profiles;
    const char* data_root = std::getenv("BEXLOR_DATA_DIR");  // the parent's
    if (argc < 3 || data_root == nullptr) return USAGE;
    const std::string mode = argv[1];
    try {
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
    } catch (const std::filesystem::filesystem_error&) {
        return FILE_SYSTEM_ERROR;
    } catch (...) {
        return OTHER_ERROR;
    }
    return USAGE;
}

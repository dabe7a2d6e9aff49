/*
 * Writes files by filling a temporary file and then renaming it onto the target, so the target's
 * name is not used for a half-written file. The public functions choose between replacing and
 * keeping an existing target, between a random and a given temporary name, and whether the write
 * is durable; write_through does the steps for all of them. Failures surface as filesystem_error,
 * while an existing target that must be kept is reported as false.
 */
#include "platform/atomic_file.h"
#include "platform/transient_file.h"
#include "platform/utf8_path.h"

#include "platform/atomic_file_os.h"
#include "platform/private_files.h"

#include <cerrno>
#include <random>
#include <system_error>

namespace bexlor::platform {

namespace fs = std::filesystem;

namespace {

// Gives 12 hex digits in a name. is_temporary_name_for counts on the same length, so both follow
// this constant.
constexpr std::size_t RANDOM_BYTES = 6;

// Straight from the system's source each time: a seeded generator would repeat its names in every
// forked child.
std::string random_hex() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device source;
    std::string out;
    for (std::size_t i = 0; i < RANDOM_BYTES * 2; ++i) out += HEX[source() & 15];
    return out;
}

fs::path temporary_path_for(const fs::path& target) {
    // Placed in the target's own folder so that the rename stays within one directory. For
    // data/profile.json the name is data/profile_, 12 hex digits and .tmp.
    return target.parent_path() / path_from_utf8(path_to_utf8(target.stem()) + "_" + random_hex() + ".tmp");
}

enum class Existing { Replace, Keep };

// False when `existing` is Keep and the target is already there.
bool write_through(const fs::path& target, std::string_view data, const fs::path& temp, bool exclusive,
                   FileAccess access, Existing existing, bool durable = true) {
    // A bare file name has an empty parent path, and then there is no folder to create.
    if (!target.parent_path().empty()) create_private_directories(target.parent_path());
    std::error_code ec = os::write_and_sync(temp, data, exclusive, access == FileAccess::OwnerOnly, durable);
    bool kept = false;
    if (!ec) {
        ec = existing == Existing::Replace ? os::replace(temp, target, durable) : os::rename_no_replace(temp, target);
        // Looked at only after the rename step. The same file_exists code from the write step
        // means that the temporary name was taken, not the target, and must go on to the throw
        // below.
        kept = existing == Existing::Keep && ec == std::errc::file_exists;
    }
    if (ec || existing == Existing::Keep) {
        std::error_code ignored;
        fs::remove(temp, ignored);
    }
    if (kept) return false;
    if (ec) throw fs::filesystem_error("cannot write the file", target, ec);
    return true;
}

bool write_through_random_temp(const fs::path& target, std::string_view data, FileAccess access, Existing existing,
                               bool durable = true) {
    // A name collision is practically impossible, but an exclusive create must not fail on one.
    for (int attempt = 0;; ++attempt) {
        const fs::path temp = temporary_path_for(target);
        try {
            return write_through(target, data, temp, true, access, existing, durable);
        } catch (const fs::filesystem_error& error) {
            // Only a name collision is worth a new name; other errors leave at once. Attempts run
            // from 0 to 3, so the fourth collision is thrown. A kept target does not get here,
            // since write_through returns false for it.
            if (error.code() != std::errc::file_exists || attempt >= 3) throw;
        }
    }
}

}  // namespace

void replace_file_atomically(const fs::path& target, std::string_view data, FileAccess access) {
    write_through_random_temp(target, data, access, Existing::Replace);
}

void replace_file_atomically(const fs::path& target, std::string_view data, const fs::path& temp,
                             FileAccess access) {
    // The caller's name is fixed, so the create is not exclusive and there is a single attempt.
    write_through(target, data, temp, false, access, Existing::Replace);
}

void write_transient_file(const fs::path& target, std::string_view data, FileAccess access) {
    // The final false turns off durable for both the write and the replace.
    write_through_random_temp(target, data, access, Existing::Replace, false);
}

bool create_file_atomically(const fs::path& target, std::string_view data, FileAccess access) {
    return write_through_random_temp(target, data, access, Existing::Keep);
}

bool rename_if_absent(const fs::path& from, const fs::path& to) {
    const std::error_code ec = os::rename_no_replace(from, to);
    // An occupied destination is an expected answer, and other errors throw with both paths.
    if (ec == std::errc::file_exists) return false;
    if (ec) throw fs::filesystem_error("cannot rename the file", from, to, ec);
    return true;
}

// Compares file names only, so the caller must see to it that the candidate lies in the target's
// folder.
bool is_temporary_name_for(const fs::path& target, const fs::path& candidate) {
    const std::string name = path_to_utf8(candidate.filename());
    const std::string prefix = path_to_utf8(target.stem()) + "_";
    constexpr std::string_view suffix = ".tmp";
    // The exact length comes first, which keeps the later offsets in range. For profile.json it is
    // 8 + 12 + 4 = 24 characters.
    if (name.size() != prefix.size() + RANDOM_BYTES * 2 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + RANDOM_BYTES * 2; ++i) {
        const char c = name[i];
        // Lower case only, matching the digits random_hex draws from.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace bexlor::platform

// The one failure type of the update flow: a code and its fixed user-facing message.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace bexlor::updates {

enum class UpdateErrorCode {
    CheckFailed,
    ManifestInvalid,
    DownloadFailed,
    DownloadCancelled,
    SizeMismatch,
    HashMismatch,
    InstallFailed,
    AlreadyCurrent,  // never raised; its message is what a manual check shows when nothing is newer
};

/// "UPDATE_CHECK_FAILED" and so on.
std::string_view error_code_name(UpdateErrorCode code);
/// The fixed Russian message of a code.
const std::string& error_message(UpdateErrorCode code);

class UpdateError : public std::runtime_error {
public:
    /// `detail` is for logs only (never shown, never holding secrets); what() is always the fixed message.
    explicit UpdateError(UpdateErrorCode code, std::string detail = {});

    UpdateErrorCode code() const { return code_; }
    std::string_view code_name() const { return error_code_name(code_); }
    const std::string& detail() const { return detail_; }

private:
    UpdateErrorCode code_;
    std::string detail_;
};

}  // namespace bexlor::updates

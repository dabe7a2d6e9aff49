/*
 * Downloads the installer named by a manifest and gives it its final name only after its size and
 * digest match. download_update checks the manifest and directory, reuses an installer that still
 * verifies, and otherwise runs one HTTP request whose callbacks feed a Transfer. Bytes go from
 * on_body into a buffer, and write_buffer passes full pieces to the part file, the digest and the
 * progress callback. A callback reports trouble by storing an UpdateError and returning false;
 * download_update throws it after http_perform has ended.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "updates/http_rules.h"
#include "updates/part_file.h"
#include "updates/sha256.h"
#include "updates/updater.h"

namespace bexlor::updates {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A backstop for the whole transfer; waits are bounded by the caller's time-out.
constexpr std::chrono::milliseconds TRANSFER_LIMIT = std::chrono::hours(12);

// Compares names without regard to case and lets the last match win when a header is repeated. The
// result is a view into `headers`, so it must not outlive them.
std::optional<std::string_view> last_header(const platform::HttpHeaders& headers, std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                // tolower is undefined for negative values other than EOF, which a plain char
                // above 127 may be; the cast prevents that.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            found = value;
        }
    }
    return found;
}

// Content-Length as a number; nullopt when it is not one. Values beyond 64 bits saturate, which
// still compares unequal to any installer size.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    // Only digits are left here, so overflow is the one possible error. from_chars then leaves
    // value at 0, which is why the limit is returned explicitly: 18446744073709551616, one past
    // the 64-bit maximum, gives 18446744073709551615.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return value;
}

// Creates the version directory and makes sure it is really inside the updates directory, so a
// link planted there cannot send the download elsewhere.
void prepare_version_dir(const fs::path& updates_dir, const std::string& version) {
    try {
        const fs::path dir = updates_dir / version;
        fs::create_directories(dir);
        // canonical resolves links on both sides, so the updates directory may itself be reached
        // through a link. Only the version part must be real: if it links elsewhere, the left side
        // resolves to another path and the comparison fails.
        if (fs::canonical(dir) != fs::canonical(updates_dir) / version) {
            throw UpdateError(UpdateErrorCode::DownloadFailed, "version directory leads elsewhere");
        }
    } catch (const fs::filesystem_error& error) {
        throw UpdateError(UpdateErrorCode::DownloadFailed, error.what());
    }
}

// One transfer into the download file. Callbacks never throw into the HTTP layer: the first
// failure is kept and the transfer is stopped.
class Transfer {
public:
    Transfer(const UpdateManifest& manifest, const std::atomic<bool>& cancel, const DownloadProgress& progress,
             fs::path part_path)
        : manifest_(manifest), cancel_(cancel), progress_(progress), part_path_(std::move(part_path)) {
        buffer_.reserve(DOWNLOAD_CHUNK_SIZE);
    }

    bool on_headers(long status, const platform::HttpHeaders& headers) {
        if (!is_success_status(status)) {
            return stop(UpdateErrorCode::DownloadFailed, "status " + std::to_string(status));
        }
        // A missing Content-Length is accepted, since on_body and finish count the bytes
        // themselves. When present, it must match before any body is taken.
        if (const auto length_text = last_header(headers, "Content-Length")) {
            const auto length = parse_content_length(*length_text);
            if (!length) {
                return stop(UpdateErrorCode::DownloadFailed, "unreadable Content-Length");
            }
            if (*length != manifest_.size) {
                return stop(UpdateErrorCode::SizeMismatch, "Content-Length differs");
            }
        }
        return open_file();
    }

    /// Polled while the transfer runs, also while no data arrive.
    bool keep_going(std::chrono::milliseconds idle_limit) {
        if (cancel_.load()) {
            return stop(UpdateErrorCode::DownloadCancelled);
        }
        // The wait is measured from the last body bytes, or from the construction of the Transfer
        // if none have come, so connecting counts too.
        if (Clock::now() - last_data_ > idle_limit) {
            return stop(UpdateErrorCode::DownloadFailed, "no data within the time-out");
        }
        return true;
    }

    bool on_body(std::string_view bytes) {
        if (cancel_.load()) {
            return stop(UpdateErrorCode::DownloadCancelled);
        }
        last_data_ = Clock::now();
        // received_ never exceeds the size, so the subtraction cannot wrap. With a size of 100 and
        // 90 received, 10 more bytes pass and 11 stop the transfer before any of them is buffered.
        if (bytes.size() > manifest_.size - received_) {
            return stop(UpdateErrorCode::SizeMismatch, "more bytes than announced");
        }
        if (!open_file()) {
            return false;
        }
        received_ += bytes.size();
        while (!bytes.empty()) {
            // Fills the buffer at most to one chunk. With room for 10 bytes and 25 arriving, 10
            // complete the chunk and are written, and the other 15 go on to the next round. A
            // successful write empties the buffer, so each round takes at least one byte.
            const std::size_t take = std::min(bytes.size(), DOWNLOAD_CHUNK_SIZE - buffer_.size());
            buffer_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (buffer_.size() == DOWNLOAD_CHUNK_SIZE && !write_buffer()) {
                return false;
            }
        }
        return true;
    }

    /// After the transfer ended without a transport failure: the last piece, the count, the digest.
    void finish(const fs::path& final_path) {
        // The remainder must be flushed first, because the digest covers only what write_buffer
        // has handled. The commit comes last, so a short or altered file never gets the final
        // name.
        if (!write_buffer()) {
            throw *failure_;
        }
        if (received_ != manifest_.size) {
            throw UpdateError(UpdateErrorCode::SizeMismatch, "fewer bytes than announced");
        }
        // parse_manifest stores the digest in lower case, so a plain text comparison is enough.
        if (sha_.hex_digest() != manifest_.sha256) {
            throw UpdateError(UpdateErrorCode::HashMismatch, "digest differs");
        }
        try {
            file_->commit(final_path);
        } catch (const fs::filesystem_error& error) {
            throw UpdateError(UpdateErrorCode::DownloadFailed, error.what());
        }
    }

    const std::optional<UpdateError>& failure() const { return failure_; }

private:
    // Returns false in every case, so a callback can record the failure and end the transfer in
    // one statement.
    bool stop(UpdateErrorCode code, std::string detail = {}) {
        failure_.emplace(code, std::move(detail));
        return false;
    }

    // Does nothing once the file is open, so both on_headers and on_body can call it.
    bool open_file() {
        if (file_) {
            return true;
        }
        try {
            file_.emplace(part_path_);
        } catch (const fs::filesystem_error& error) {
            return stop(UpdateErrorCode::DownloadFailed, error.what());
        }
        return true;
    }

    // Writes and hashes the same bytes, then counts them and empties the buffer before reporting
    // progress. The progress callback runs inside the try block: an UpdateError from it is kept as
    // it is, and another standard exception becomes DownloadFailed.
    bool write_buffer() {
        if (buffer_.empty()) {
            return true;
        }
        try {
            file_->write(buffer_);
            sha_.update(buffer_);
            written_ += buffer_.size();
            buffer_.clear();
            if (progress_) {
                // The rate is the average since construction, not the current speed: 5000000 bytes
                // after 2 seconds give 2500000 per second. The floor of 0.001 seconds avoids
                // division by zero.
                const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
                progress_(written_, manifest_.size, static_cast<double>(written_) / std::max(seconds, 0.001));
            }
        } catch (const UpdateError& error) {
            failure_ = error;
            return false;
        } catch (const std::exception& error) {
            return stop(UpdateErrorCode::DownloadFailed, error.what());
        }
        return true;
    }

    // These three are references to the arguments of download_update, which outlive the Transfer.
    const UpdateManifest& manifest_;
    const std::atomic<bool>& cancel_;
    const DownloadProgress& progress_;
    fs::path part_path_;
    // Must be declared before last_data_, which is initialised from it; members are initialised in
    // declaration order.
    const Clock::time_point start_ = Clock::now();
    Clock::time_point last_data_ = start_;
    std::optional<PartFile> file_;
    std::string buffer_;
    // Counts bytes accepted from the network, while written_ counts those already in the file; the
    // difference is what the buffer holds.
    std::uint64_t received_ = 0;
    std::uint64_t written_ = 0;
    Sha256 sha_;
    std::optional<UpdateError> failure_;
};

}  // namespace

fs::path download_update(const UpdateManifest& manifest, const std::atomic<bool>& cancel,
                         const DownloadProgress& progress, std::chrono::milliseconds timeout,
                         const fs::path& updates_dir) {
    // The version names a directory: it must pass its rule before any path is built from it.
    parse_version(manifest.version);
    check_download_url(manifest.version, manifest.filename, manifest.download_url);
    const auto [part_path, final_path] = installer_paths(manifest, updates_dir);
    prepare_version_dir(updates_dir, manifest.version);

    try {
        // symlink_status looks at the entry itself, so a link with no target is also found here
        // and does not stay in the way of the final name.
        if (fs::exists(fs::symlink_status(final_path))) {
            try {
                verify_installer(final_path, manifest, updates_dir);
                return final_path;
            } catch (const UpdateError&) {
                // An installer that fails verification is deleted and downloaded again; one that
                // passes is returned without a request.
                fs::remove(final_path);
            }
        }
        // Each download starts from nothing, so remains of an earlier part file are not continued.
        // A file that does not exist is no error here.
        fs::remove(part_path);
    } catch (const fs::filesystem_error& error) {
        throw UpdateError(UpdateErrorCode::DownloadFailed, error.what());
    }

    Transfer transfer(manifest, cancel, progress, part_path);
    platform::HttpRequest request = update_request(manifest.download_url);
    // `timeout` bounds each wait for data, as a large installer may take long as a whole.
    request.timeout = TRANSFER_LIMIT;
    // The callbacks hold references to transfer and timeout; both live until http_perform has
    // returned.
    request.keep_going = [&] { return transfer.keep_going(timeout); };
    request.on_headers = [&](long status, const platform::HttpHeaders& headers) {
        return transfer.on_headers(status, headers);
    };
    request.on_body = [&](std::string_view bytes) { return transfer.on_body(bytes); };

    platform::HttpResponse response;
    try {
        response = platform::http_perform(request);
    } catch (const platform::HttpError& error) {
        // A stop asked for by a callback may surface as a transport error. The stored failure goes
        // first, so a cancelled download is reported as cancelled and not as DownloadFailed.
        if (transfer.failure()) {
            throw *transfer.failure();
        }
        throw UpdateError(UpdateErrorCode::DownloadFailed, error.what());
    }
    if (transfer.failure()) {
        throw *transfer.failure();
    }
    if (!is_success_status(response.status)) {
        throw UpdateError(UpdateErrorCode::DownloadFailed, "status " + std::to_string(response.status));
    }
    // Checked before finish, so bytes from another address stay in the part file.
    if (response.effective_url != manifest.download_url) {
        throw UpdateError(UpdateErrorCode::DownloadFailed, "answer from another URL");
    }
    transfer.finish(final_path);
    return final_path;
}

}  // namespace bexlor::updates

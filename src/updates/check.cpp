/*
 * Fetches the manifest of the latest release and tells whether it is newer than the running
 * version. The answer must pass checks on status, final URL, size and JSON syntax, in that order,
 * before parse_manifest judges its fields. A transport or status failure becomes CheckFailed, an
 * unacceptable answer ManifestInvalid.
 */
#include <string>

#include "updates/http_rules.h"
#include "updates/updater.h"

namespace bexlor::updates {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

UpdateCheck check_for_update(std::string_view current_version, std::chrono::milliseconds timeout) {
    // Parsed before the request is built, so a current version that does not parse ends the check
    // without network traffic.
    const Version running = parse_version(current_version);

    platform::HttpRequest request = update_request(manifest_url());
    request.headers.emplace_back("Accept", "application/json");
    request.timeout = timeout;
    request.max_body = MAX_MANIFEST_SIZE + 1;

    platform::HttpResponse response;
    try {
        response = platform::http_perform(request);
    } catch (const platform::HttpError& error) {
        throw UpdateError(UpdateErrorCode::CheckFailed, error.what());
    }
    if (!is_success_status(response.status)) {
        throw UpdateError(UpdateErrorCode::CheckFailed, "status " + std::to_string(response.status));
    }
    if (response.effective_url != manifest_url()) {
        throw UpdateError(UpdateErrorCode::ManifestInvalid, "answer from another URL");
    }
    if (response.body.size() > MAX_MANIFEST_SIZE) {
        throw UpdateError(UpdateErrorCode::ManifestInvalid, "manifest too large");
    }

    std::string_view text = response.body;
    // The view points into response.body: skipping the mark moves its start by three bytes and
    // copies nothing.
    if (text.starts_with(UTF8_BOM)) {
        text.remove_prefix(UTF8_BOM.size());
    }
    // The parser rejects malformed UTF-8 as well as malformed JSON.
    const auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        throw UpdateError(UpdateErrorCode::ManifestInvalid, "not JSON");
    }

    UpdateCheck check;
    check.manifest = parse_manifest(value);
    // Strictly greater: the same or an older version gives false, yet the manifest is still
    // returned.
    check.available = parse_version(check.manifest.version) > running;
    return check;
}

}  // namespace bexlor::updates

/*
 * Carries account failures as exceptions and applies the login rules. A login is put through NFKC
 * and trimmed to give the display form, which is measured, checked character by character and then
 * case-folded into the key. A login that breaks a rule leaves as an AuthError with a text for the
 * user.
 */
#include "accounts/auth.h"

#include <memory>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/app_text.h"

namespace bexlor::accounts {

AuthError::AuthError(const std::string& message, std::optional<int> status_code, std::string code,
                     std::vector<RemoteFieldError> field_errors, std::optional<std::string> request_id,
                     std::optional<int> retry_after)
    : std::runtime_error(message),
      status_code_(status_code),
      code_(std::move(code)),
      field_errors_(std::move(field_errors)),
      request_id_(std::move(request_id)),
      retry_after_(retry_after) {}

AuthError::AuthError(const RemoteApiError& remote)
    : AuthError(remote.message, remote.status_code, remote.code, remote.field_errors, remote.request_id,
                remote.retry_after) {}

std::string AuthError::user_message() const {
    if (!request_id_ || request_id_->empty()) {
        return message();
    }
    return message() + "\nКод запроса: " + *request_id_;
}

namespace {

icu::UnicodeString nfkc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted here.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode normalisation data is unavailable");
    }
    icu::UnicodeString result = normalizer->normalize(text, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("Unicode normalisation failed");
    }
    return result;
}

bool allowed_login_char(UChar32 c) {
    // Combining marks are in neither mask, so an accent passes only where NFKC has merged it with
    // its letter: e followed by U+0301 arrives here as the single letter é.
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
        // Lu Ll Lt Lm Lo and Nd Nl No.
        return true;
    }
    return c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string login_display_form(const std::string& value) {
    return std::string(app::trim_whitespace(to_utf8(nfkc(icu::UnicodeString::fromUTF8(value)))));
}

std::pair<std::string, std::string> normalize_login(const std::string& value) {
    std::string display_text = login_display_form(value);
    const icu::UnicodeString display = icu::UnicodeString::fromUTF8(display_text);
    // Counts code points, not UTF-16 units; both bounds are inclusive, so 3 and 64 pass.
    const int32_t length = display.countChar32();
    if (length < LOGIN_MIN_LENGTH || length > LOGIN_MAX_LENGTH) {
        throw AuthError("Логин должен содержать от " + std::to_string(LOGIN_MIN_LENGTH) + " до " +
                        std::to_string(LOGIN_MAX_LENGTH) + " символов.");
    }
    // moveIndex32 steps over a surrogate pair as one character, so char32At is not asked for its
    // second half.
    for (int32_t i = 0; i < display.length(); i = display.moveIndex32(i, 1)) {
        if (!allowed_login_char(display.char32At(i))) {
            throw AuthError("В логине можно использовать буквы, цифры и символы _ - . @ +.");
        }
    }
    // Folding a copy leaves the display text in the user's own case: "Ivan" is returned with the
    // key "ivan".
    icu::UnicodeString key(display);
    key.foldCase(U_FOLD_CASE_DEFAULT);  // full folding: ß becomes ss
    return {std::move(display_text), to_utf8(key)};
}

}  // namespace bexlor::accounts

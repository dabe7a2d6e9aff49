/*
 * Maps each error code to its stable name and its fixed user message through one table, which
 * UpdateError also uses for what().
 */
#include "updates/update_error.h"

#include <array>
#include <cstddef>
#include <utility>

namespace bexlor::updates {

namespace {

struct CodeText {
    std::string_view name;
    std::string message;
};

// Rows must stay in the order of UpdateErrorCode, whose value is the index: DownloadCancelled is 3
// and picks the fourth row. Being a local static, the table is built on first use, so other files
// may call in during their own static initialisation.
const std::array<CodeText, 8>& code_texts() {
    static const std::array<CodeText, 8> texts{{
        {"UPDATE_CHECK_FAILED", "Не удалось проверить наличие обновлений."},
        {"UPDATE_MANIFEST_INVALID", "Сервер вернул некорректные сведения об обновлении."},
        {"UPDATE_DOWNLOAD_FAILED", "Не удалось скачать обновление."},
        {"UPDATE_DOWNLOAD_CANCELLED", "Загрузка обновления отменена."},
        {"UPDATE_SIZE_MISMATCH", "Размер загруженного файла не совпадает с ожидаемым."},
        {"UPDATE_HASH_MISMATCH", "Файл обновления не прошёл проверку SHA-256."},
        {"UPDATE_INSTALL_FAILED", "Не удалось установить обновление."},
        {"UPDATE_ALREADY_CURRENT", "Установлена последняя версия Tovane."},
    }};
    return texts;
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table instead of reading past it.
std::string_view error_code_name(UpdateErrorCode code) {
    return code_texts().at(static_cast<std::size_t>(code)).name;
}

const std::string& error_message(UpdateErrorCode code) {
    return code_texts().at(static_cast<std::size_t>(code)).message;
}

UpdateError::UpdateError(UpdateErrorCode code, std::string detail)
    : std::runtime_error(error_message(code)), code_(code), detail_(std::move(detail)) {}

}  // namespace bexlor::updates

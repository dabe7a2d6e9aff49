// Windows and macOS keep other locks in the data folder; they are not read here.
#include "launch/running_browser.h"

namespace bexlor::launch {

std::optional<long> browser_running_on(const std::filesystem::path&, bool) { return std::nullopt; }

}  // namespace bexlor::launch

// Windows has its shortcuts and macOS its profile applications: no desktop entries there.
#include "remote/desktop_entry.h"

namespace bexlor::remote {

std::optional<std::filesystem::path> desktop_data_home() { return std::nullopt; }

}  // namespace bexlor::remote

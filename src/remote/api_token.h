// The automation API's bearer token: random, kept in a file of the data root that only its
// owner may read, the same across starts until the file is removed.
#pragma once

#include <filesystem>
#include <string>

namespace bexlor::remote {

inline constexpr const char* API_TOKEN_FILE = "api_token.txt";

/// The token in `<data_root>/api_token.txt`, made when missing or damaged. Throws
/// std::filesystem::filesystem_error when the file cannot be read or written.
std::string load_or_create_api_token(const std::filesystem::path& data_root);

}  // namespace bexlor::remote

// Systems without a keychain: every operation says so, which callers tell apart from "missing".
#include "platform/data_protection.h"

namespace bexlor::platform::keychain {

bool available() { return false; }

Status set(std::string_view, std::string_view, std::string_view) { return Status::Unavailable; }

Status get(std::string_view, std::string_view, std::string&) { return Status::Unavailable; }

Status remove(std::string_view, std::string_view) { return Status::Unavailable; }

}  // namespace bexlor::platform::keychain

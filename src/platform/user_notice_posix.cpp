/*
 * Writes the message to standard error and drops the title.
 */
#include <iostream>

#include "platform/user_notice.h"

namespace bexlor::platform {

void tell_user(const std::string&, const std::string& message) { std::cerr << message << std::endl; }

}  // namespace bexlor::platform

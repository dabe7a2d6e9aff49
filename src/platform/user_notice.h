// Telling the person something when the program has no window of its own to say it in.
#pragma once

#include <string>

namespace bexlor::platform {

/// On Windows a message box (the program has no console, so its standard error reaches no
/// one) that returns once it is closed; the text also goes to the standard error. Elsewhere the
/// standard error only, where a command line shows it.
void tell_user(const std::string& title, const std::string& message);

}  // namespace bexlor::platform

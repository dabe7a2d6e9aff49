// The failure of everything that starts a profile; its message is shown to the user as it is.
#pragma once

#include <stdexcept>

namespace bexlor::launch {

class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace bexlor::launch

// Run-time configuration: which account service to use and whether this is a development run.
#pragma once

#include <string>

namespace bexlor::app {

struct AppConfig {
    std::string api_url;      // never empty, no trailing slash
    std::string environment;  // "production" unless BEXLOR_ENV says otherwise
};

AppConfig get_config();

}  // namespace bexlor::app

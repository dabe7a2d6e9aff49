// bexlor-proxy-agent: the agent without the desktop application, for builds that are not
// packaged. Takes the same options as "Bexlor --proxy-agent".
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/app_version.h"
#include "platform/process_control.h"
#include "proxy/proxy_agent.h"

int main(int argc, char** argv) {
    try {
        bexlor::app::get_app_version();
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
    std::vector<std::string> args = bexlor::platform::program_arguments(argc, argv);
    if (auto mode = std::find(args.begin(), args.end(), "--proxy-agent"); mode != args.end()) args.erase(mode);
    return bexlor::proxy::run_proxy_agent(args);
}

/*
 * Turns the browser's two-line port file into a loopback WebSocket address, giving nothing when a
 * line is missing or fails its check.
 */
#include "remote/devtools_port.h"

#include <fstream>

namespace bexlor::remote {

std::optional<std::string> read_devtools_url(const std::filesystem::path& user_data_dir) {
    std::ifstream in(user_data_dir / DEVTOOLS_PORT_FILE);
    std::string port;
    std::string path;
    if (!in || !std::getline(in, port) || !std::getline(in, path)) {
        return std::nullopt;
    }
    // getline removes only the newline, so a file with CRLF line ends would leave a carriage
    // return inside the address.
    if (!port.empty() && port.back() == '\r') port.pop_back();
    if (!path.empty() && path.back() == '\r') path.pop_back();
    // The limit of five digits must come before std::stoi, which throws on a number too large for
    // int; 65536 passes it and fails the range.
    const bool port_ok = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                         std::stoi(port) > 0 && std::stoi(port) < 65536;
    const bool path_ok = path.rfind("/devtools/", 0) == 0 && path.find_first_of(" \t\"") == std::string::npos;
    if (!port_ok || !path_ok) {
        return std::nullopt;
    }
    return "ws://127.0.0.1:" + port + path;
}

}  // namespace bexlor::remote

// The instance socket on POSIX systems: a socket file in the user's private runtime directory.
#include "app/instance_channel.h"

#include "app/qt_text.h"
#include "remote/instance_client.h"

namespace bexlor::app {

QString instance_server_name(const std::filesystem::path& fallback_dir) {
    return qstr(remote::instance_socket_path(fallback_dir).string());
}

remote::LaunchOutcome send_to_running_instance(const QString& name, const remote::InstanceRequest& request,
                                               int timeout_ms) {
    return remote::send_instance_request(std::filesystem::path(utf8(name)), request, timeout_ms);
}

}  // namespace bexlor::app

// The instance socket on Windows: a named pipe whose name carries the user's name; the pipe's
// access list (QLocalServer::UserAccessOption) admits that user alone.
#include "app/instance_channel.h"

#include <windows.h>

namespace bexlor::app {

QString instance_server_name(const std::filesystem::path&) {
    wchar_t user[256] = {};
    DWORD size = 256;
    const QString who = GetUserNameW(user, &size) != 0 ? QString::fromWCharArray(user) : QString("user");
    return QString("BexlorBrowser.Official.") + who;
}

bool instance_socket_is_ours(const QString&) { return true; }

}  // namespace bexlor::app

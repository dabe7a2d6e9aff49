// The instance socket on POSIX systems: a socket file in the user's private runtime directory.
#include "app/instance_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/qt_text.h"
#include "platform/windows_instance.h"

namespace bexlor::app {

QString instance_server_name(const std::filesystem::path& fallback_dir) {
    const std::string name = std::string(APPLICATION_MUTEX_NAME) + ".uid" + std::to_string(::geteuid());
    return qstr(instance_lock_path(name, fallback_dir).replace_extension(".sock").string());
}

bool instance_socket_is_ours(const QString& name) {
    struct stat info {};
    if (::lstat(name.toLocal8Bit().constData(), &info) != 0) {
        return true;  // nothing there: connecting simply fails
    }
    return S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace bexlor::app

/*
 * Carries one request to the running instance over a Unix socket and reads its one-line answer.
 * send_instance_request fixes the order: the owner check, the connection, then exchange, which
 * writes the encoded request and polls for the reply. Reading ends at a newline, a closed or
 * failed connection, the size limit or the deadline. The step that fails decides the code of the
 * returned outcome.
 */
#include "remote/instance_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/private_files.h"
#include "platform/windows_instance.h"

namespace bexlor::remote {

namespace {

// An instance too busy to take the connection counts as none answering.
constexpr int CONNECT_TIMEOUT_MS = 2000;

bool write_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the other side into an error here; otherwise SIGPIPE would by default end the
        // process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::filesystem::path instance_socket_path(const std::filesystem::path& fallback_dir) {
    // The effective user ID in the name keeps the sockets of different users apart, and it is the
    // same ID the owner check compares.
    const std::string name = std::string(app::APPLICATION_MUTEX_NAME) + ".uid" + std::to_string(::geteuid());
    std::filesystem::path socket = app::instance_lock_path(name, fallback_dir).replace_extension(".sock");
    // Strictly less, to leave room for the terminating zero: with the 108 bytes of Linux the
    // longest usable path has 107.
    if (socket.native().size() < sizeof(sockaddr_un::sun_path)) return socket;
    // A runtime folder too deep for a socket address: the data root's folder, as private.
    platform::create_private_directories(fallback_dir);
    return fallback_dir / (name + ".sock");
}

bool instance_socket_is_ours(const std::filesystem::path& socket) {
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is refused even when it leads to a
    // socket of this user.
    if (::lstat(socket.c_str(), &info) != 0) {
        return true;  // nothing there: connecting simply fails
    }
    return S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

std::optional<InstanceConnection> connect_to_instance(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof(address.sun_path)) return std::nullopt;
    // The terminating zero is not copied; it comes from the zeroed address, and the length check
    // above guarantees there is room for it.
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    // A full backlog makes connect wait; this bounds it.
    const timeval limit{CONNECT_TIMEOUT_MS / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    int result = 0;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::nullopt;
    return InstanceConnection(std::move(fd));
}

LaunchOutcome InstanceConnection::exchange(const InstanceRequest& request, int timeout_ms) {
    if (!write_all(fd_.get(), encode_request(request))) {
        return no_instance_reached();
    }
    // One deadline covers the whole answer, so a reply that comes in small pieces cannot extend
    // the wait. The steady clock ignores changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string answer;
    char buffer[4096];
    // The size is tested before each read, so the answer can pass the limit by at most one buffer.
    while (answer.find('\n') == std::string::npos && answer.size() <= MAX_INSTANCE_MESSAGE) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return instance_answer_late();
        }
        pollfd readable{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;  // interrupted, or the deadline, checked above
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed: what came is the answer, if anything
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // An empty or cut-off answer also ends here and becomes a "bad_reply" outcome, because it does
    // not parse as JSON.
    return decode_outcome(answer);
}

LaunchOutcome send_instance_request(const std::filesystem::path& socket, const InstanceRequest& request, int timeout_ms) {
    if (!instance_socket_is_ours(socket)) {
        return {false, "foreign_socket",
                "Сокет запущенного экземпляра принадлежит другому пользователю: запрос не отправлен.", {}};
    }
    std::optional<InstanceConnection> connection = connect_to_instance(socket);
    if (!connection) {
        return no_instance_reached();
    }
    return connection->exchange(request, timeout_ms);
}

}  // namespace bexlor::remote

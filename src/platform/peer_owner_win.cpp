// The TCP table names the process that owns the peer's end; its token names its user, which
// must be ours.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/peer_owner.h"
#include "platform/win_text.h"

namespace bexlor::platform {

namespace {

using win::UniqueHandle;

/// The user SID of a process token, or empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The SID bytes lie behind the TOKEN_USER header in this buffer and User.Sid points at them,
    // so the size comes from the first call, which has no buffer and only reports it.
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    // Elision or a move keeps the heap storage, so User.Sid still points into it; a copy of the
    // vector would keep pointing into the original.
    return buffer;
}

// The result points into the buffer, which must outlive it and must not be empty; owner_of rules
// out the empty case first.
PSID sid_of(std::vector<unsigned char>& token_user_buffer) {
    return reinterpret_cast<TOKEN_USER*>(token_user_buffer.data())->User.Sid;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "unknown SID";
    std::string out = win::to_utf8(text);
    ::LocalFree(text);
    return out;
}

/// The process that owns the IPv4 connection from `from` to `to`.
std::optional<DWORD> owning_process(const sockaddr_in& from, const sockaddr_in& to) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    // Lets the first pass run. With size still 0 it passes null and learns the size, which leaves
    // three passes to read the table.
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between asking its size and reading it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        rc = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // Both sides hold addresses and ports in network byte order, so nothing is converted. Only
        // the low 16 bits of a port field count, and the cast drops the rest.
        if (row.dwLocalAddr == from.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == from.sin_port &&
            row.dwRemoteAddr == to.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == to.sin_port) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

}  // namespace

struct PeerOwnerLookup::State {
    // Read once; when it is empty, owner_of refuses every connection.
    std::vector<unsigned char> own_user = token_user(::GetCurrentProcess());
};

PeerOwnerLookup::PeerOwnerLookup() : state_(std::make_unique<State>()) {}
PeerOwnerLookup::~PeerOwnerLookup() = default;

PeerOwner PeerOwnerLookup::owner_of(const ConnectionEnds& ends) {
    if (state_->own_user.empty()) return {false, "unknown (our own user cannot be read)"};
    sockaddr_in ours{}, theirs{};
    // Checked before the copies so that exactly one sockaddr_in is read from each end; an IPv6 end
    // has another length and is refused here.
    if (ends.local.length != sizeof ours || ends.peer.length != sizeof theirs) {
        return {false, "unknown (not an IPv4 connection)"};
    }
    std::memcpy(&ours, ends.local.bytes.data(), sizeof ours);
    std::memcpy(&theirs, ends.peer.bytes.data(), sizeof theirs);
    if (ours.sin_family != AF_INET || theirs.sin_family != AF_INET) return {false, "unknown (not an IPv4 connection)"};
    // The peer goes first: its process has a row of its own, with the peer's end as the local one.
    // Swapped, the search would find our row.
    std::optional<DWORD> pid = owning_process(theirs, ours);
    if (!pid) return {false, "unknown (not in the TCP table)"};
    const std::string who = "pid=" + std::to_string(*pid);
    if (*pid == ::GetCurrentProcessId()) return {true, who};
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process.valid()) return {false, who + " (not ours to inspect)"};
    std::vector<unsigned char> user = token_user(process.get());
    if (user.empty()) return {false, who + " (its user cannot be read)"};
    const bool same = ::EqualSid(sid_of(user), sid_of(state_->own_user)) != FALSE;
    return {same, who + " sid=" + sid_text(sid_of(user))};
}

}  // namespace bexlor::platform

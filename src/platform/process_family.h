// The processes that belong to one started program: it, its descendants and its process group.
// Linux only: read from /proc.
#pragma once

#include <set>
#include <string_view>

namespace bexlor::platform {

/// `pid`, every living descendant of it, and every process whose process group is `pid`.
std::set<long> process_family(long pid);

/// The processes of this user that were started with `argument` as one of their arguments.
std::set<long> processes_with_argument(std::string_view argument);

/// Whether `pid` is a process of this user started with `argument` as one of its arguments.
bool process_has_argument(long pid, std::string_view argument);

/// Whether `pid` runs as a process of this user (an ended one waiting to be reaped does not).
bool own_process_running(long pid);

/// Ends `pid` at once (SIGKILL); a process that is gone or not ours is left alone.
void kill_process(long pid);

}  // namespace bexlor::platform

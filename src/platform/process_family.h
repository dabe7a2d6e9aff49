// The processes that belong to one started program: it, its descendants and its process group.
#pragma once

#include <set>

namespace bexlor::platform {

/// `pid`, every living descendant of it, and every process whose process group is `pid`.
std::set<long> process_family(long pid);

}  // namespace bexlor::platform

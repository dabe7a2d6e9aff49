// Owned SQLite handles. A connection closes with sqlite3_close_v2, which waits for statements
// still open instead of failing, so the order in which owners go does not matter.
#pragma once

#include <sqlite3.h>

#include "platform/unique_c_ptr.h"

namespace bexlor::platform {

using SqliteConnection = UniqueCPtr<sqlite3, sqlite3_close_v2>;
using SqliteStatementHandle = UniqueCPtr<sqlite3_stmt, sqlite3_finalize>;

}  // namespace bexlor::platform

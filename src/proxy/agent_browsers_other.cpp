// Windows puts the browser in the job object that ends it with Bexlor. On macOS the browser is
// the profile application's process, started through the system, which is not looked for here.
#include "proxy/agent_browsers.h"

namespace bexlor::proxy {

bool end_browsers_of_port(int, std::chrono::milliseconds) { return true; }

}  // namespace bexlor::proxy

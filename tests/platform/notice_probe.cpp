// Tells the person the text of its first argument, as a refused command-line start does.
#include <string>

#include "platform/user_notice.h"
#include "platform/win_text.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 1;
    bexlor::platform::tell_user("Tovane Browser", bexlor::platform::win::to_utf8(argv[1]));
    return 0;
}

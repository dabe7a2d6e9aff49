// The desktop program (Bexlor itself on Windows; bexlor-desktop behind the small Bexlor elsewhere),
// or the proxy agent when started with --proxy-agent.
#include "app/app.h"

int main(int argc, char** argv) { return bexlor::app::run_entry(argc, argv); }

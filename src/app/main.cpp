// Bexlor: the desktop application, or the proxy agent when started with --proxy-agent.
#include "app/app.h"

int main(int argc, char** argv) { return bexlor::app::run_entry(argc, argv); }

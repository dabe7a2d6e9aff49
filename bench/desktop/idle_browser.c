/* The launch bench's stand-in browser: waits until it is stopped and costs next to nothing to
   start, so a bulk start measures the program's own work rather than a shell's. */
#include <unistd.h>

int main(void) {
    for (;;) pause();
}

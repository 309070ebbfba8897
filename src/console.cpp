// Standard streams of the process.
#include "console.h"

#include <cstdio>

void vendle_console_init(int attach) {
    if (!attach) return;
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void vendle_console_binary() {}

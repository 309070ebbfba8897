// Placeholder until the window is built.
#include "gui.h"

#include <cstdio>

int vendle_gui_run(const char *) {
    std::fprintf(stderr, "vendle gui: not built yet\n");
    return 1;
}

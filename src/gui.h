#pragma once
// Window, software canvas, input events and the frame loop of the windowed client.

// Runs the windowed client until it ends. script_dir is the --lua-dev folder or null.
// Returns 0 after a normal close, 1 when start-up fails.
int vendle_gui_run(const char *script_dir);

#pragma once
// Standard streams of the process.

// With attach 0 does nothing. Otherwise binds standard input, output and error for
// the command-line face: streams the caller redirected to files or pipes stay
// where they are. A Linux process always starts with its standard streams, so
// here this only makes standard output and standard error unbuffered: results
// and diagnostics reach a reader (a pipe during follow) as soon as they are
// written.
void vendle_console_init(int attach);

// Switches standard input and output to untranslated byte mode, so that a line
// feed is written as the single byte 0x0A. Linux never translates: nothing to do.
void vendle_console_binary();

#pragma once
// Command handlers of the command-line tool. Each takes the word count and the edited
// argument vector (position 0 the program path, 1 the command word, 2 onwards the
// command's own arguments; every global flag already removed) and returns the exit
// status: 0 success, 1 failed operation, 2 invalid arguments.

int vendle_cli_keygen(int argc, char **argv);
int vendle_cli_whoami(int argc, char **argv);
int vendle_cli_send(int argc, char **argv);
int vendle_cli_read(int argc, char **argv);
int vendle_cli_follow(int argc, char **argv);
int vendle_cli_chat(int argc, char **argv);
int vendle_cli_request(int argc, char **argv);  // create, avatar, meta, rename, join, room-mode, delegate
int vendle_cli_rooms(int argc, char **argv);
int vendle_cli_sent(int argc, char **argv);
int vendle_cli_history(int argc, char **argv);

// Process-wide identity and trust settings made by the entry.
// Copies id into the selected identity when it is exactly 64 lowercase hex digits
// and returns 0; otherwise returns -1 and leaves the selection unchanged.
int vendle_cli_set_as(const char *id);
void vendle_cli_set_tofu(int on);
// The selected identity ("" when none) and the trust-on-first-use flag.
const char *vendle_cli_effective();
int vendle_cli_tofu();

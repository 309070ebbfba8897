#pragma once
// Machine output: with --json the command-line tool prints every result as one
// JSON object per line (JSON Lines, schema 1) on standard output, and nothing else
// goes there.
//
// Every object starts with "schema":1 and "type", then the members of its type,
// with no blanks between tokens, and ends with a single line feed. Any writer of
// an error object sets the process-wide error latch; machine_finish, the last
// step of every machine-mode run, reads it so that a failing run always ends with
// exactly one error object.
#include <cstdint>
#include <cstdio>

inline constexpr const char VENDLE_VERSION[] = "0.2.4";
constexpr int MACHINE_SCHEMA = 1;
constexpr size_t MACHINE_CODE_MAX = 79;  // longest server error code passed on

// 1 in machine mode (--json), else 0. Set by the entry, read by every command.
extern int vendle_machine;

// Writes s as a JSON string: bytes 0x00-0x1F as \u00xx (lowercase hex), the double
// quote and the backslash escaped with a backslash, every other byte (0x7F and
// UTF-8 included) unchanged. Does not flush.
void machine_string(const char *s);

// Writes {"schema":1,"type":"error","code":code,"message":message}, sets the
// error latch and flushes. Returns 1.
int machine_error(const char *code, const char *message);

// Writes the error object for a server line: "ERR code text" gives code and text,
// "ERR code" gives code as both, a code that is empty or longer than 79 bytes
// gives "protocol-error" / "invalid server error", and a line not beginning with
// "ERR " gives "protocol-error" / "unexpected server response". Sets the latch,
// flushes, returns 1.
int machine_server_error(const char *line);

// Writes {"schema":1,"type":"result",key:value} with both strings escaped. Does
// not flush.
void machine_result(const char *key, const char *value);

// Writes {"schema":1,"type":"result","id":id,"nickname":nickname}. Does not flush.
void machine_result_id_nick(const char *id, const char *nickname);

// Writes {"schema":1,"type":type,key:value}. type and key are constants of the
// program and are inserted without escaping. Flushes.
void machine_offset(const char *type, const char *key, int64_t value);

// Writes {"schema":1,"type":"message","end_offset":end_offset,"message":record}
// with record, an already validated JSON object, inserted unchanged. Flushes.
void machine_message(int64_t end_offset, const char *record);

// Writes {"schema":1,"type":"end"}. Flushes.
void machine_end();

// Translates one single-line reply to request ("SEND", "CREATE", "AVATAR",
// "META", "RENAME", "ROOMMODE", "DELEGATE", or "ROOM" for a line of a room list)
// into a result object (a room object for "ROOM"). Returns 0 when a result or
// room object was written, 1 when an error object was.
int machine_response(const char *request, const char *line);

// The last step of every machine-mode run. When status is not 0 and no error
// object was written yet, writes one ("invalid-argument" for 2, "network-error"
// otherwise). Returns 1 when standard output cannot be flushed or is in an error
// state, else status.
[[nodiscard]] int machine_finish(int status);

// Writes the version object.
void machine_version();

// 1 once an error object was written in this process.
[[nodiscard]] int machine_failed();

// Test hooks: send all output to out instead of standard output (null restores
// standard output), and clear the error latch. Not for use by the program.
void machine_test_output(FILE *out);
void machine_test_reset();

#pragma once
// What the command handlers share: opening the connection of one command, the
// reply buffers of the line protocol, and the checks of "MSG" pairs.
#include <cstddef>
#include <cstdint>

#include "net.h"

struct record;

// Reply buffers of the command-line tool; a longer line is cut to the size - 1.
constexpr size_t CLI_AS_REPLY_BUF = 256;        // reply to "AS"
constexpr size_t CLI_REPLY_BUF = 512;           // "SEND", "WHOAMI", "HELLO", "ROOMS" lines, "INFO" in follow
constexpr size_t CLI_METAFILE_BUF = 1200;       // reply to "METAFILE"
constexpr size_t CLI_REQUEST_REPLY_BUF = 2048;  // "CREATE", "AVATAR", "META", "RENAME", "ROOMMODE", "DELEGATE"
constexpr size_t CLI_STREAM_BUF = 25088;        // every line of a "READ", "FOLLOW" or "SENT" reply
constexpr int64_t CLI_MSG_LENGTH_MAX = CLI_STREAM_BUF - 1;
constexpr size_t CLI_ROOM_MAX = 68;             // a room argument: id or name
constexpr size_t CLI_ID_BUF = 65;               // a public id and its NUL

// Opens the command's connection: loads the identity, picks the server, connects
// and settles trust in an unpinned server (the prompt on standard input in human
// mode, a pin at once with -y, a refusal in machine mode), then selects the
// identity given with --as ("AS" before anything else, never falling back to the
// login identity). On 0 the connection is open and acting holds the public id the
// command acts as. On -1 the failure is already reported (standard error, or one
// error object in machine mode) and no connection is left open. c->server_fp holds
// the server's fingerprint whenever a handshake got that far.
[[nodiscard]] int connect_client(net_conn *c, char acting[CLI_ID_BUF]);

// A room argument: 1 to 68 bytes without space, carriage return or line feed.
[[nodiscard]] bool cli_room_valid(const char *room);

// Decimal digits at *p (at least one) into a non-negative 64-bit value, moving *p
// past them. False on no digit or overflow; *p and *out are then unchanged.
[[nodiscard]] bool cli_take_number(const char **p, int64_t *out);

// A blank inside a reply line: space or tab.
inline bool cli_is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// A whole text of decimal digits (at least one) whose value fits a non-negative
// 64-bit integer. Returns 0 with *out set, or -1.
[[nodiscard]] int cli_parse_offset(const char *text, int64_t *out);

// A "MSG" header: "MSG ", end offset, one space, length, and nothing after the
// length but blanks. Returns 0 with both values set, or -1.
[[nodiscard]] int cli_parse_msg_header(const char *line, int64_t *end_offset, int64_t *length);

// Outcomes of cli_read_msg.
enum cli_msg_result : int {
    CLI_MSG_OK = 0,           // a checked pair: *end_offset, record_line and *rec filled
    CLI_MSG_LOST = -1,        // the connection failed while reading the record line
    CLI_MSG_BAD_LINE = -2,    // header is not a "MSG" header, or its end offset or length is out of range
    CLI_MSG_BAD_PAYLOAD = -3, // the record line is not exactly length bytes or does not parse
};

// Checks one "MSG" pair whose header line has been read already: the header's
// form, an end offset above prev_end (the previous message's, or the requested
// offset for the first one), a length of at most CLI_MSG_LENGTH_MAX; then reads
// the record line into record_line (CLI_STREAM_BUF bytes) and checks its length
// and form into *rec. Request-specific checks of "from" and "to" are the
// caller's. Prints nothing.
[[nodiscard]] cli_msg_result cli_read_msg(net_conn *c, const char *header, int64_t prev_end, int64_t *end_offset,
                                          char record_line[CLI_STREAM_BUF], record *rec);

// Reports a reply line of the wrong form: human mode writes it on standard error,
// machine mode turns it into an error object (the server's own for an "ERR " line).
// Returns 1.
int cli_report_line(const char *line);

// Line-protocol helpers shared by the command handlers.
#include "cli_common.h"

#include <cstdio>
#include <cstring>

#include "machine.h"
#include "record.h"

bool cli_take_number(const char **p, int64_t *out) {
    const char *s = *p;
    if (*s < '0' || *s > '9') return false;
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        int d = *s - '0';
        // Example of the overflow guard: with v at 922337203685477580, a final digit 7 passes and
        // gives INT64_MAX, while 8 fails because (INT64_MAX - 8) / 10 is 922337203685477579.
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *p = s;
    *out = v;
    return true;
}

bool cli_room_valid(const char *room) {
    size_t n = strlen(room);
    return n >= 1 && n <= CLI_ROOM_MAX && !strpbrk(room, " \r\n");
}

int cli_parse_offset(const char *text, int64_t *out) {
    const char *p = text;
    int64_t v = 0;
    // The whole text must be digits: "12x", "12 " or a leading sign fail.
    if (!cli_take_number(&p, &v) || *p != '\0') return -1;
    *out = v;
    return 0;
}

int cli_parse_msg_header(const char *line, int64_t *end_offset, int64_t *length) {
    if (strncmp(line, "MSG ", 4) != 0) return -1;
    const char *p = line + 4;
    int64_t end = 0, len = 0;
    // Exactly one space separates the two numbers, because a second space reaches cli_take_number
    // and is not a digit.
    if (!cli_take_number(&p, &end) || *p++ != ' ' || !cli_take_number(&p, &len)) return -1;
    while (cli_is_blank(*p)) p++;
    if (*p != '\0') return -1;
    *end_offset = end;
    *length = len;
    return 0;
}

cli_msg_result cli_read_msg(net_conn *c, const char *header, int64_t prev_end, int64_t *end_offset,
                            char record_line[CLI_STREAM_BUF], record *rec) {
    int64_t end = 0, len = 0;
    // An end offset must rise above prev_end, so a repeated or backward message is refused; a
    // length above CLI_STREAM_BUF - 1 could not fit the buffer with its NUL.
    if (cli_parse_msg_header(header, &end, &len) != 0 || end <= prev_end || len > CLI_MSG_LENGTH_MAX)
        return CLI_MSG_BAD_LINE;
    size_t wire_len = 0;
    if (net_read_line_len(c, record_line, CLI_STREAM_BUF, &wire_len) != 0) return CLI_MSG_LOST;
    // The record must be exactly the header's bytes: not cut to fit the buffer and
    // holding no NUL, or what is stored would differ from the server's log.
    if (static_cast<int64_t>(wire_len) != len || strlen(record_line) != wire_len ||
        record_parse(record_line, rec) != 0)
        return CLI_MSG_BAD_PAYLOAD;
    *end_offset = end;
    return CLI_MSG_OK;
}

int cli_report_line(const char *line) {
    // Machine mode returns whatever machine_server_error returns.
    if (vendle_machine) return machine_server_error(line);
    fprintf(stderr, "%s\n", line);
    return 1;
}

// Connection and identity of the command-line tool: opening a command's
// connection (trust in an unpinned server, the --as identity), and the commands
// keygen and whoami.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli.h"
#include "cli_common.h"
#include "config.h"
#include "crypto.h"
#include "machine.h"
#include "net.h"
#include "noise_xx.h"
#include "platform/platform.h"

namespace {

constexpr size_t TRUST_ANSWER_MAX = 15;  // characters of the prompt's answer kept
constexpr size_t NICK_MAX = 64;          // longest nickname "whoami --register" sends

const char UNTRUSTED_TEXT[] = "server fingerprint is not trusted";

// Reads one line from standard input, keeping its first TRUST_ANSWER_MAX
// characters and discarding the rest of it. False when nothing could be read.
bool read_answer(char out[TRUST_ANSWER_MAX + 1]) {
    size_t n = 0;
    int ch;
    bool got = false;
    while ((ch = getchar()) != EOF) {
        got = true;
        if (ch == '\n') break;
        if (n < TRUST_ANSWER_MAX) out[n++] = static_cast<char>(ch);
    }
    out[n] = '\0';
    return got;
}

// Asks whether to trust the unpinned server. True when the answer begins with y or Y.
bool ask_trust(const char *host, int port, const char *fingerprint) {
    fprintf(stderr, "Trust server %s:%d (%s)? [y/N] ", host, port, fingerprint);
    char answer[TRUST_ANSWER_MAX + 1];
    return read_answer(answer) && (answer[0] == 'y' || answer[0] == 'Y');
}

// Reports a connection outcome other than NET_OK.
void report_connect_failure(int outcome, const char *err) {
    if (!vendle_machine) {
        fprintf(stderr, "vendle: %s\n", outcome == NET_UNTRUSTED ? UNTRUSTED_TEXT : err);
    } else if (outcome == NET_UNTRUSTED) {
        machine_error("server-untrusted", UNTRUSTED_TEXT);
    } else {
        machine_error(outcome == NET_KEY_CHANGED ? "server-key-changed" : "network-error", err);
    }
}

// Sends "AS <effective>" on the open connection. Returns 0 when the server answered
// exactly "OK"; otherwise reports the refusal and returns -1 (the caller closes).
int select_identity(net_conn *c, const char *effective) {
    char request[8 + CLI_ID_BUF];
    snprintf(request, sizeof request, "AS %s\n", effective);
    char reply[CLI_AS_REPLY_BUF];
    bool exchanged = net_send_line(c, request) == 0 && net_read_line(c, reply, sizeof reply) == 0;
    if (exchanged && strcmp(reply, "OK") == 0) return 0;
    if (!vendle_machine) {
        if (exchanged)
            fprintf(stderr, "identity selection failed: %s\n", reply);
        else
            fprintf(stderr, "identity selection failed: AS %s\n", effective);
    } else if (exchanged && strncmp(reply, "ERR ", 4) == 0) {
        machine_server_error(reply);
    } else {
        machine_error("identity-selection-failed", "AS did not return OK");
    }
    return -1;
}

}  // namespace

int connect_client(net_conn *c, char acting[CLI_ID_BUF]) {
    char err[NET_ERR_SIZE];
    err[0] = '\0';
    crypto_secret<CFG_IDENTITY_LEN> key;
    if (cfg_identity_load(key.data()) != 0) {
        if (vendle_machine)
            machine_error("identity-missing", "run vendle keygen first");
        else
            fputs("run vendle keygen first\n", stderr);
        return -1;
    }
    uint8_t pub[NOISE_DHLEN];
    noise_public_key(pub, key.data());
    noise_public_id_hex(acting, pub);

    char host[CFG_HOST_MAX];
    int port = 0;
    cfg_server(host, sizeof host, &port);

    int outcome = net_connect(c, host, port, key.data(), vendle_cli_tofu() ? 1 : 0, err, sizeof err);
    if (outcome == NET_UNTRUSTED) {
        if (vendle_machine) {
            crypto_wipe(key.data(), key.size());
            machine_error("server-untrusted", UNTRUSTED_TEXT);
            return -1;
        }
        if (!ask_trust(host, port, c->server_fp)) {
            crypto_wipe(key.data(), key.size());
            fprintf(stderr, "vendle: %s\n", UNTRUSTED_TEXT);
            return -1;
        }
        outcome = net_connect_trust(c, host, port, key.data(), err, sizeof err);
    }
    crypto_wipe(key.data(), key.size());
    if (outcome != NET_OK) {
        report_connect_failure(outcome, err);
        return -1;
    }

    const char *effective = vendle_cli_effective();
    if (!effective[0]) return 0;
    if (select_identity(c, effective) != 0) {
        net_close(c);
        return -1;
    }
    memcpy(acting, effective, CLI_ID_BUF);
    return 0;
}

int vendle_cli_keygen(int argc, char **) {
    if (argc != 2) return 2;
    crypto_secret<CFG_IDENTITY_LEN> key;
    for (size_t i = 0; i < key.size(); i++) {
        uint32_t v = 0;
        if (platform_random_u32(&v) != 0) return 1;
        key.b[i] = static_cast<uint8_t>(v & 0xff);
        crypto_wipe(&v, sizeof v);
    }
    if (cfg_identity_create(key.data()) != 0) {
        crypto_wipe(key.data(), key.size());
        if (vendle_machine)
            machine_error("identity-create-failed", "identity exists or cannot be created");
        else
            fputs("identity exists or cannot be created\n", stderr);
        return 1;
    }
    uint8_t pub[NOISE_DHLEN];
    noise_public_key(pub, key.data());
    crypto_wipe(key.data(), key.size());
    char id[CLI_ID_BUF];
    noise_public_id_hex(id, pub);
    if (vendle_machine)
        machine_result("id", id);
    else
        printf("%s\n", id);
    return 0;
}

int vendle_cli_whoami(int argc, char **argv) {
    // In machine mode whoami reports the login identity only: --as is refused before connecting.
    if (vendle_machine && vendle_cli_effective()[0]) return 2;
    std::unique_ptr<net_conn> c(new (std::nothrow) net_conn);
    if (!c) return 1;
    char acting[CLI_ID_BUF];
    if (connect_client(c.get(), acting) != 0) return 1;

    // The arguments are examined only now, on the open connection.
    char request[16 + NICK_MAX];
    if (argc == 2) {
        strcpy(request, "WHOAMI\n");
    } else if (argc == 4 && strcmp(argv[2], "--register") == 0 && strlen(argv[3]) <= NICK_MAX &&
               !strpbrk(argv[3], "\r\n")) {
        snprintf(request, sizeof request, "HELLO %s\n", argv[3]);
    } else {
        net_close(c.get());
        return 2;
    }

    char reply[CLI_REPLY_BUF];
    if (net_send_line(c.get(), request) != 0 || net_read_line(c.get(), reply, sizeof reply) != 0) {
        net_close(c.get());
        return 1;
    }
    int status;
    if (!vendle_machine) {
        printf("%s\n%s\n", acting, reply);
        status = strncmp(reply, "ERR ", 4) == 0 ? 1 : 0;
    } else if (strncmp(reply, "NICK ", 5) == 0) {
        machine_result_id_nick(acting, reply + 5);
        status = 0;
    } else {
        status = machine_server_error(reply);
    }
    net_close(c.get());
    return status;
}

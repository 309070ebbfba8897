// Process entry: global flags, the choice between the command-line tool and the
// window client, identity and trust options, and dispatch of the command word.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "console.h"
#include "gui.h"
#include "machine.h"

namespace {

const char short_usage[] =
    "vendle - messaging client\n"
    "\n"
    "usage: vendle <command> [options]\n"
    "       vendle --gui [--debug] [--lua-dev DIR]\n"
    "\n"
    "Get started:\n"
    "  vendle --gui                       launch GUI\n"
    "  vendle whoami                      show current identity\n"
    "  vendle rooms                       list rooms and own inbox\n"
    "  vendle send <id> [text...]          send a message\n"
    "  vendle read <id> <offset>           read messages\n"
    "  vendle --help                      show full help";

const char full_usage[] =
    "usage:\n"
    "  vendle keygen                        create identity\n"
    "  vendle send <room> [text...]         append a message\n"
    "  vendle read [--raw] <id> <offset>    read messages\n"
    "  vendle follow <room>                 stream new messages\n"
    "  vendle chat <room>                   interactive chat\n"
    "  vendle rooms                         list rooms and own inbox\n"
    "  vendle create <nickname>             create public room\n"
    "  vendle join <room-id>                request membership\n"
    "  vendle room-mode <room-id> public|private\n"
    "  vendle avatar <slot> <public-id> <nickname>\n"
    "  vendle meta <id> | rename <id> <nickname>\n"
    "  vendle whoami [--register <nick>]    show / register nick\n"
    "  vendle delegate <child-id> read|write|read,write|none\n"
    "  vendle sent <peer-id> <scan-offset>  own messages only\n"
    "  vendle history                     merge inbox and discovered sent history\n"
    "  vendle --gui [--debug] [--lua-dev DIR]  launch GUI\n"
    "  vendle --help                      show full help\n"
    "  vendle version                     print client version\n"
    "  flags: --json JSONL schema 1; noninteractive, no read/follow cache\n"
    "         --json follow <id> <offset> explicit business cursor\n"
    "         --as <owner-id> select delegated message identity\n"
    "         -y/--tofu auto-trust new server fingerprint\n"
    "  env:   VENDLE_HOST=host[:port] override server\n";

static_assert(sizeof short_usage - 1 == 446, "short usage text changed");
static_assert(sizeof full_usage - 1 == 1305, "full usage text changed");

struct command {
    const char *word;
    int (*handler)(int argc, char **argv);
};

const command commands[] = {
    {"create", vendle_cli_request},   {"avatar", vendle_cli_request}, {"meta", vendle_cli_request},
    {"rename", vendle_cli_request},   {"join", vendle_cli_request},   {"room-mode", vendle_cli_request},
    {"delegate", vendle_cli_request}, {"sent", vendle_cli_sent},      {"history", vendle_cli_history},
    {"keygen", vendle_cli_keygen},    {"send", vendle_cli_send},      {"read", vendle_cli_read},
    {"follow", vendle_cli_follow},    {"rooms", vendle_cli_rooms},    {"whoami", vendle_cli_whoami},
    {"chat", vendle_cli_chat},
};

// Commands that need a person at the terminal; machine mode refuses them.
const char *const machine_refused[] = {"history", "chat", "help", "--help"};

bool is(const char *word, const char *text) { return strcmp(word, text) == 0; }

bool is_trust_flag(const char *word) { return is(word, "-y") || is(word, "--tofu"); }

// Removes n words at pos; later words move down and the slot past the last word
// gets the null pointer that was there before.
void remove_words(int *argc, char **argv, int pos, int n) {
    for (int i = pos; i + n <= *argc; i++) argv[i] = argv[i + n];
    *argc -= n;
}

// Everything but the machine-mode final step; returns the exit status.
int run(int argc, char **argv) {
    int gui = 0, debug = 0;
    const char *script_dir = nullptr;

    // Global flags, only in front of the command word.
    int pos = 1;
    while (pos < argc) {
        const char *w = argv[pos];
        if (w[0] != '-') break;
        if (is(w, "--json")) {
            vendle_machine = 1;
            remove_words(&argc, argv, pos, 1);
        } else if (is(w, "--gui")) {
            gui = 1;
            remove_words(&argc, argv, pos, 1);
        } else if (is(w, "--debug")) {
            debug = 1;
            remove_words(&argc, argv, pos, 1);
        } else if (is(w, "--lua-dev")) {
            if (pos + 1 >= argc) {
                vendle_console_init(1);
                fputs("vendle: --lua-dev requires a directory\n", stderr);
                return 2;
            }
            script_dir = argv[pos + 1];
            remove_words(&argc, argv, pos, 2);
        } else if (is(w, "--as")) {
            if (pos + 1 >= argc) break;
            pos += 2;  // taken with the identity options below
        } else {
            pos++;
        }
    }

    if (argc == 1) {
        // "--gui" alone runs the window without a console; "--debug" keeps one.
        if (!gui || debug || vendle_machine) vendle_console_init(1);
        if (vendle_machine) {
            vendle_console_binary();
            return 2;
        }
        if (gui) return vendle_gui_run(script_dir);
        printf("%s\n", short_usage);
        return 0;
    }
    vendle_console_init(1);
    if (vendle_machine) vendle_console_binary();
    if (gui) return 2;  // the window client takes no command

    // Identity and trust options, in any order in front of the command word.
    pos = 1;
    while (pos < argc) {
        if (is_trust_flag(argv[pos])) {
            pos++;
        } else if (is(argv[pos], "--as")) {
            if (pos + 1 >= argc || vendle_cli_set_as(argv[pos + 1]) != 0) return 2;
            remove_words(&argc, argv, pos, 2);
        } else {
            break;
        }
    }
    if (argc == 1) {
        fputs(full_usage, stderr);
        return 2;
    }
    while (is_trust_flag(argv[1])) {
        vendle_cli_set_tofu(1);
        if (argc == 2) {
            fputs(full_usage, stderr);
            return 2;
        }
        remove_words(&argc, argv, 1, 1);
    }

    const char *word = argv[1];
    if (is(word, "version") && argc == 2) {
        if (vendle_machine)
            machine_version();
        else
            printf("vendle %s\n", VENDLE_VERSION);
        return 0;
    }
    if (vendle_machine)
        for (const char *refused : machine_refused)
            if (is(word, refused)) return 2;

    for (const command &c : commands)
        if (is(word, c.word)) return c.handler(argc, argv);
    if (is(word, "help") || is(word, "--help") || is(word, "-h")) {
        fputs(full_usage, stdout);
        return 0;
    }
    fprintf(stderr, "vendle: unknown command: %s\n", word);
    fputs(full_usage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int status = run(argc, argv);
    // In machine mode every run ends here, so a failure always leaves one error object.
    return vendle_machine ? machine_finish(status) : status;
}

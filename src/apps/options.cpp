// The programs' options: parsed with getopt_long, checked in full before
// any setting changes, then applied to the engine's globals and the loss
// emulator before the program makes its socket. Only the options given
// change anything, so a run without options is the build's own run.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/keltcp_core.h"
#include "keltcp_engine.h"

#ifndef KELTCP_PROJECT_VERSION
#define KELTCP_PROJECT_VERSION "unknown"
#endif

namespace {

constexpr unsigned long kMaxDelay = 60000000;  // µs: a minute
constexpr unsigned long kMaxBurst = 1000000;
constexpr unsigned long kMaxSilence = 86400;  // s: a day

// A whole number in decimal digits only (no sign, no blanks), from `low`
// to `high`.
bool whole_number(const char *text, unsigned long long low, unsigned long long high, unsigned long long *value) {
    if (*text == '\0') {
        return false;
    }
    unsigned long long n = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        n = n * 10 + static_cast<unsigned long long>(*c - '0');
        if (n > high) {
            return false;  // also keeps n from overflowing
        }
    }
    if (n < low) {
        return false;
    }
    *value = n;
    return true;
}

// The name of the option in an argument as given: "--bogus=3" is --bogus.
std::string option_name(const char *argument) {
    const char *equals = std::strchr(argument, '=');
    return equals == nullptr ? std::string(argument)
                             : std::string(argument, static_cast<std::size_t>(equals - argument));
}

// One line on standard error, and the exit status of a bad command line.
int usage_error(const char *program, const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    return 2;
}

// The status after --help or --version: 0 once what was printed reached
// standard output, else 1 with the system's reason in one line on standard
// error (a full disk, a closed pipe), so that no caller takes a lost text
// for a printed one.
int printed(const char *program) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return 0;
    }
    std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno));
    return 1;
}

void print_help(const char *program, const char *side) {
    const bool client = std::strcmp(side, "client") == 0;
    std::printf("Usage: %s [OPTION]...\n", program);
    if (client) {
        std::printf(
            "Sends each line of standard input as one KEL-TCP message to the server, until the end\n"
            "of input.\n");
    } else {
        std::printf(
            "Accepts one KEL-TCP connection and prints every message it receives, until interrupted\n"
            "(CTRL+C).\n");
    }
    std::printf("\nOptions (each default is this build's value):\n");
    std::printf("  --level N     protocol level, 1 to 4 (default %d)\n", static_cast<int>(version));
    std::printf("  --loss N      percent of the datagrams that the loss emulator drops, 0 to 100 (default %u)\n",
                static_cast<unsigned>(loss_rate));
    std::printf("  --timeout US  %s, in microseconds, from 1 (default %ld)\n",
                client ? "length of one wait for an answer" : "pause between two sends of the SYN-ACK",
                static_cast<long>(timeout));
    std::printf("  --debug 0|1   1 prints the record dumps and the debug lines of the trace (default %d)\n",
                static_cast<int>(debug));
    std::printf(
        "  --seed N      seeds the loss emulator's draws with N, 1 to 4294967295 (default 1:\n"
        "                the generator is left unseeded, which draws what seed 1 draws), and\n"
        "                the channel's own generator\n");
    std::printf(
        "  --early-end[=0|1]  1 ends a wait attempt as soon as its answer is in, 0 waits the whole\n"
        "                timeout as the protocol says (default %d)\n",
        early_end ? 1 : 0);
    if (!client) {
        std::printf("                (the server makes no attempts: it takes the option for a sweep's sake)\n");
    }
    std::printf(
        "\nThe channel this program sends into (off by default):\n"
        "  --delay US    every datagram that the loss emulator passes reaches the socket US\n"
        "                microseconds later, 0 to %lu (default 0)\n"
        "  --jitter US   plus a uniform extra 0..US per datagram, 0 to %lu (default 0); the\n"
        "                channel then reorders\n"
        "  --burst N     losses in bursts of N datagrams on average, 1 to %lu, the long-run loss\n"
        "                staying --loss (default 1: independent draws)\n"
        "  --duplicate PCT  percent of the passed datagrams sent twice, 0 to 100 (default 0)\n",
        kMaxDelay, kMaxDelay, kMaxBurst);
    std::printf("\n  --events FILE  writes the run's events into FILE, one JSON object per line\n");
    if (client) {
        std::printf(
            "  --max-silence S  ends the client (exit status 3) after S seconds, 1 to %lu, with\n"
            "                no datagram from the server while it waits (default: waits forever)\n",
            kMaxSilence);
    }
    std::printf("  -h, --help    prints this help and exits\n");
    std::printf("  --version     prints the version and exits\n");
    std::printf(
        "\nThe trace goes to standard output. Standard error gets one settings line at the\n"
        "start, then only error messages:\n"
        "  %s: settings level=N loss=N timeout=US debug=N seed=N version=V\n"
        "    delay=US jitter=US burst=N duplicate=PCT early_end=0|1%s\n",
        side, client ? " max_silence=S|none" : "");
    if (client) {
        std::printf(
            "A client that hears nothing from the server for 5 s while it waits says so there.\n"
            "\nExit status: 0 at the end of input; 1 when the socket cannot be made or connected,\n"
            "or standard input cannot be read; 2 for a bad option or an event log that cannot be\n"
            "opened; 3 when --max-silence ended it.\n");
    } else {
        std::printf(
            "\nExit status: none of its own, it runs until interrupted; 1 when the socket cannot\n"
            "be made, bound or accepted; 2 for a bad option or an event log that cannot be opened.\n");
    }
}

}  // namespace

unsigned max_silence_s = 0;

const char *program_name(const char *argv0, const char *side) {
    if (argv0 == nullptr) {
        return side;
    }
    const char *slash = std::strrchr(argv0, '/');
    const char *base = slash == nullptr ? argv0 : slash + 1;
    return *base == '\0' ? side : base;
}

int take_options(const char *side, int argc, char **argv) {
    const char *program = program_name(argc > 0 ? argv[0] : nullptr, side);
    const bool client = std::strcmp(side, "client") == 0;
    // The options with a whole-number value come first, in the order of
    // their rules below.
    enum : int {
        kLevel = 256,
        kLoss,
        kTimeout,
        kDebug,
        kSeed,
        kDelay,
        kJitter,
        kBurst,
        kDuplicate,
        kEarlyEnd,
        kMaxSilenceOpt,
        kEvents,
        kVersion
    };
    const option all_options[] = {
        {"level", required_argument, nullptr, kLevel},
        {"loss", required_argument, nullptr, kLoss},
        {"timeout", required_argument, nullptr, kTimeout},
        {"debug", required_argument, nullptr, kDebug},
        {"seed", required_argument, nullptr, kSeed},
        {"delay", required_argument, nullptr, kDelay},
        {"jitter", required_argument, nullptr, kJitter},
        {"burst", required_argument, nullptr, kBurst},
        {"duplicate", required_argument, nullptr, kDuplicate},
        {"early-end", optional_argument, nullptr, kEarlyEnd},
        {"events", required_argument, nullptr, kEvents},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        // The client's own, last, so that the server's list ends before it.
        {"max-silence", required_argument, nullptr, kMaxSilenceOpt},
        {nullptr, 0, nullptr, 0},
    };
    // The server's list: the same without --max-silence.
    option server_options[sizeof all_options / sizeof all_options[0] - 1];
    std::size_t kept = 0;
    for (const option &o : all_options) {
        if (o.name == nullptr || std::strcmp(o.name, "max-silence") != 0) {
            server_options[kept++] = o;
        }
    }
    const option *long_options = client ? all_options : server_options;

    struct given_value {
        bool given;
        unsigned long long value;
    };
    given_value level{}, loss{}, attempt{}, trace{}, seed{}, delay{}, jitter{}, burst{}, duplicate{}, ending{},
        silence{};
    struct checked {
        given_value *into;
        const char *name;
        unsigned long long low, high;
        const char *range;
    };
    const checked rules[] = {
        {&level, "--level", 1, 4, "a whole number from 1 to 4"},
        {&loss, "--loss", 0, 100, "a whole number of percent from 0 to 100"},
        {&attempt, "--timeout", 1, INT32_MAX, "a whole number of microseconds from 1 to 2147483647"},
        {&trace, "--debug", 0, 1, "0 or 1"},
        // The C library's srand(0) draws what srand(1) draws: 0 would be a
        // second name for the run of seed 1, so it is refused.
        {&seed, "--seed", 1, UINT32_MAX, "a whole number from 1 to 4294967295"},
        {&delay, "--delay", 0, kMaxDelay, "a whole number of microseconds from 0 to 60000000"},
        {&jitter, "--jitter", 0, kMaxDelay, "a whole number of microseconds from 0 to 60000000"},
        {&burst, "--burst", 1, kMaxBurst, "a whole number of datagrams from 1 to 1000000"},
        {&duplicate, "--duplicate", 0, 100, "a whole number of percent from 0 to 100"},
        {&ending, "--early-end", 0, 1, "0 or 1"},
        {&silence, "--max-silence", 1, kMaxSilence, "a whole number of seconds from 1 to 86400"},
    };
    const char *events_path = nullptr;

    opterr = 0;  // every complaint is ours, in one line
    int c = 0;
    while ((c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
        if (c == 'h') {
            print_help(program, side);
            return printed(program);
        }
        if (c == kVersion) {
            std::printf("%s (KEL-TCP) %s\n", program, KELTCP_PROJECT_VERSION);
            return printed(program);
        }
        if (c == ':') {
            return usage_error(program, "option '" + option_name(argv[optind - 1]) + "' needs a value (" + program +
                                            " --help lists the options)");
        }
        if (c == '?' && (optopt == 'h' || optopt == kVersion)) {
            return usage_error(program, "option '" + option_name(argv[optind - 1]) + "' takes no value");
        }
        if (c == '?') {
            // An unknown short option may stand inside a group ("-xh"),
            // where getopt has not moved on to the next argument yet.
            const std::string name = optopt > 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                                : option_name(argv[optind - 1]);
            return usage_error(program, "unknown option '" + name + "' (" + program + " --help lists the options)");
        }
        if (c == kEvents) {
            if (*optarg == '\0') {
                return usage_error(program, "bad value for --events: '' (a file name)");
            }
            events_path = optarg;
            continue;
        }
        const checked &rule = rules[c - kLevel];
        const char *text = c == kEarlyEnd && optarg == nullptr ? "1" : optarg;  // --early-end alone is 1
        if (!whole_number(text, rule.low, rule.high, &rule.into->value)) {
            unsigned long long zero = 1;
            const bool seed_zero = rule.into == &seed && whole_number(text, 0, 0, &zero);
            return usage_error(program, std::string("bad value for ") + rule.name + ": '" + text + "' (" + rule.range +
                                            (seed_zero ? "; seed 0 would draw what seed 1 draws" : "") + ")");
        }
        rule.into->given = true;
    }
    if (optind < argc) {
        return usage_error(
            program, std::string("unexpected argument '") + argv[optind] + "' (" + program + " takes options only)");
    }

    if (level.given) {
        version = static_cast<signed char>(level.value);
    }
    if (loss.given) {
        set_loss_rate(static_cast<uint16_t>(loss.value));
    }
    if (attempt.given) {
        timeout = static_cast<int32_t>(attempt.value);
    }
    if (trace.given) {
        debug = static_cast<char>(trace.value);
    }
    if (ending.given) {
        early_end = ending.value == 1;
    }
    if (silence.given) {
        max_silence_s = static_cast<unsigned>(silence.value);
    }
    // Before the first draw: the emulator draws only once a socket sends.
    // Without --seed the generator stays unseeded, and the C language has
    // an unseeded rand() draw as after srand(1): the run is the run of
    // seed 1, and the settings line says so.
    if (seed.given) {
        std::srand(static_cast<unsigned>(seed.value));
    }
    const unsigned long long seed_drawn = seed.given ? seed.value : 1;
    // The channel's own generator: the same seed, 1 when none is given.
    const uint32_t burst_n = burst.given ? static_cast<uint32_t>(burst.value) : 1;
    set_channel(static_cast<uint32_t>(delay.value), static_cast<uint32_t>(jitter.value), burst_n,
                static_cast<uint16_t>(duplicate.value), static_cast<uint32_t>(seed_drawn));

    char settings[512];
    std::snprintf(settings, sizeof settings,
                  "settings level=%d loss=%u timeout=%ld debug=%d seed=%llu version=%s delay=%lu jitter=%lu burst=%lu "
                  "duplicate=%u early_end=%d%s%s",
                  static_cast<int>(version), static_cast<unsigned>(loss_rate), static_cast<long>(timeout),
                  static_cast<int>(debug), seed_drawn, KELTCP_PROJECT_VERSION,
                  static_cast<unsigned long>(channel_delay_us), static_cast<unsigned long>(channel_jitter_us),
                  static_cast<unsigned long>(channel_burst), static_cast<unsigned>(channel_duplicate),
                  early_end ? 1 : 0, client ? " max_silence=" : "",
                  client ? (silence.given ? std::to_string(max_silence_s).c_str() : "none") : "");
    // Before any socket, and before the settings line: a log that cannot
    // be had is a bad command line.
    if (events_path != nullptr && !events_open(events_path, side, settings)) {
        const int reason = errno;
        return usage_error(program,
                           std::string("cannot open the event log '") + events_path + "': " + std::strerror(reason));
    }
    std::fprintf(stderr, "%s: %s\n", side, settings);
    if (channel_burst > 1 && loss_rate < 100 &&
        loss_chain_mean_burst(loss_rate, channel_burst) > channel_burst * 1.0001) {
        std::fprintf(stderr, "%s: at loss %u bursts of %lu cannot be had: they last %.2f datagrams on average\n",
                     program, static_cast<unsigned>(loss_rate), static_cast<unsigned long>(channel_burst),
                     loss_chain_mean_burst(loss_rate, channel_burst));
    }
    return -1;
}

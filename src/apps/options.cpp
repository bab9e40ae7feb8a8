// The programs' options: parsed with getopt_long, checked in full before
// any setting changes, then applied to the engine's globals and the loss
// emulator before the program makes its socket. Only the options given
// change anything, so a run without options is the build's own run.
#include "options.h"

#include <getopt.h>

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
        "                the generator is left unseeded, which draws what seed 1 draws)\n");
    std::printf("  -h, --help    prints this help and exits\n");
    std::printf("  --version     prints the version and exits\n");
    std::printf(
        "\nThe trace goes to standard output. Standard error gets one settings line at the\n"
        "start, then only error messages:\n"
        "  %s: settings level=N loss=N timeout=US debug=N seed=N version=V\n",
        side);
    if (client) {
        std::printf(
            "\nExit status: 0 at the end of input; 1 when the socket cannot be made or connected,\n"
            "or standard input cannot be read; 2 for a bad option.\n");
    } else {
        std::printf(
            "\nExit status: none of its own, it runs until interrupted; 1 when the socket cannot\n"
            "be made, bound or accepted; 2 for a bad option.\n");
    }
}

}  // namespace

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
    enum : int { kLevel = 256, kLoss, kTimeout, kDebug, kSeed, kVersion };
    const option long_options[] = {
        {"level", required_argument, nullptr, kLevel},     {"loss", required_argument, nullptr, kLoss},
        {"timeout", required_argument, nullptr, kTimeout}, {"debug", required_argument, nullptr, kDebug},
        {"seed", required_argument, nullptr, kSeed},       {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},       {nullptr, 0, nullptr, 0},
    };
    struct {
        bool given;
        unsigned long long value;
    } level{}, loss{}, attempt{}, trace{}, seed{};
    struct checked {
        decltype(level) *into;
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
    };

    opterr = 0;  // every complaint is ours, in one line
    int c = 0;
    while ((c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
        if (c == 'h') {
            print_help(program, side);
            return 0;
        }
        if (c == kVersion) {
            std::printf("%s (KEL-TCP) %s\n", program, KELTCP_PROJECT_VERSION);
            return 0;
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
        const checked &rule = rules[c - kLevel];
        if (!whole_number(optarg, rule.low, rule.high, &rule.into->value)) {
            unsigned long long zero = 1;
            const bool seed_zero = rule.into == &seed && whole_number(optarg, 0, 0, &zero);
            return usage_error(program, std::string("bad value for ") + rule.name + ": '" + optarg + "' (" +
                                            rule.range + (seed_zero ? "; seed 0 would draw what seed 1 draws" : "") +
                                            ")");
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
    // Before the first draw: the emulator draws only once a socket sends.
    // Without --seed the generator stays unseeded, and the C language has
    // an unseeded rand() draw as after srand(1): the run is the run of
    // seed 1, and the settings line says so.
    if (seed.given) {
        std::srand(static_cast<unsigned>(seed.value));
    }
    const unsigned long long seed_drawn = seed.given ? seed.value : 1;
    std::fprintf(stderr, "%s: settings level=%d loss=%u timeout=%ld debug=%d seed=%llu version=%s\n", side,
                 static_cast<int>(version), static_cast<unsigned>(loss_rate), static_cast<long>(timeout),
                 static_cast<int>(debug), seed_drawn, KELTCP_PROJECT_VERSION);
    return -1;
}

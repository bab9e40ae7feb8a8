// The programs' options, run on the built client and server: the table of
// good and bad command lines with their exit statuses and messages, the
// settings line on standard error, and the loss emulator's drop pattern
// with and without --seed, checked against the C library's own draws.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/keltcp_core.h"
#include "test_support.h"

namespace {

using testing_support::program_path;
using testing_support::ScriptedPeer;

struct ProgramRun {
    int status = -1;  // exit status, or -1 when it ended by a signal or was killed
    std::string out;
    std::string err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program at `path` with `args`, `input` on its standard input,
// and its standard output and error kept apart; killed by its pid after
// `limit_ms`. With `out_to`, standard output goes to that file instead.
ProgramRun run_path(const std::string &path, const std::vector<std::string> &args, const std::string &input = "",
                    int limit_ms = 20000, const std::string &out_to = "") {
    char dir_template[] = "/tmp/keltcp-options-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    std::ofstream(in_path, std::ios::binary) << input;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_to.empty() ? out_path.c_str() : out_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    ProgramRun run;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    pid_t done = 0;
    while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    } else if (WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    for (const std::string &f : {in_path, out_path, err_path}) {
        std::remove(f.c_str());
    }
    rmdir(dir.c_str());
    return run;
}

// A built program, by its name in the build tree.
ProgramRun run_program(const std::string &name, const std::vector<std::string> &args, const std::string &input = "",
                       int limit_ms = 20000) {
    return run_path(program_path(name), args, input, limit_ms);
}

// The settings line that `side` writes for a run with these settings, and
// the channel and attempt mode of the build (no channel option given).
std::string settings_line(const std::string &side, int level, int loss, long timeout, int debug,
                          unsigned long long seed) {
    return side + ": settings level=" + std::to_string(level) + " loss=" + std::to_string(loss) +
           " timeout=" + std::to_string(timeout) + " debug=" + std::to_string(debug) + " seed=" + std::to_string(seed) +
           " version=" KELTCP_BUILD_PROJECT_VERSION " delay=0 jitter=0 burst=1 duplicate=0 early_end=" +
           std::to_string(KELTCP_BUILD_EARLY_END) + (side == "client" ? " max_silence=none" : "") + "\n";
}

struct BadRow {
    const char *program;
    std::vector<std::string> args;
    std::string message;  // the one line on standard error
};
void PrintTo(const BadRow &row, std::ostream *os) {
    *os << row.program;
    for (const std::string &a : row.args) {
        *os << ' ' << a;
    }
}

class BadCommandLine : public ::testing::TestWithParam<BadRow> {};

// A bad command line is told in one line on standard error, naming the
// option or the argument, and ends the program with status 2 before it
// makes its socket: nothing at all goes to standard output, where the
// socket call's banner would be the first line.
TEST_P(BadCommandLine, IsToldInOneLineAndExitsTwoBeforeAnySocket) {
    const BadRow &row = GetParam();
    const ProgramRun run = run_program(row.program, row.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, row.message + "\n");
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadCommandLine,
    ::testing::Values(
        BadRow{"client", {"--level", "0"}, "client: bad value for --level: '0' (a whole number from 1 to 4)"},
        BadRow{"server", {"--level=5"}, "server: bad value for --level: '5' (a whole number from 1 to 4)"},
        BadRow{"client",
               {"--loss", "150"},
               "client: bad value for --loss: '150' (a whole number of percent from 0 to 100)"},
        BadRow{
            "client", {"--loss", "-1"}, "client: bad value for --loss: '-1' (a whole number of percent from 0 to 100)"},
        BadRow{"server",
               {"--loss", " 10"},
               "server: bad value for --loss: ' 10' (a whole number of percent from 0 to 100)"},
        BadRow{"client",
               {"--timeout", "abc"},
               "client: bad value for --timeout: 'abc' (a whole number of microseconds from 1 to 2147483647)"},
        BadRow{"client",
               {"--timeout", "0"},
               "client: bad value for --timeout: '0' (a whole number of microseconds from 1 to 2147483647)"},
        BadRow{"server",
               {"--timeout", "2147483648"},
               "server: bad value for --timeout: '2147483648' (a whole number of microseconds from 1 to 2147483647)"},
        BadRow{"client", {"--debug", "2"}, "client: bad value for --debug: '2' (0 or 1)"},
        BadRow{"client", {"--debug", ""}, "client: bad value for --debug: '' (0 or 1)"},
        BadRow{"server",
               {"--seed", "4294967296"},
               "server: bad value for --seed: '4294967296' (a whole number from 1 to 4294967295)"},
        BadRow{"client",
               {"--seed", "99999999999999999999999"},
               "client: bad value for --seed: '99999999999999999999999' (a whole number from 1 to 4294967295)"},
        // The C library draws for seed 0 what it draws for seed 1: two
        // names for one run would make the settings lines of two runs
        // differ where the runs do not.
        BadRow{"client",
               {"--seed", "0"},
               "client: bad value for --seed: '0' (a whole number from 1 to 4294967295; seed 0 would draw what "
               "seed 1 draws)"},
        BadRow{"server",
               {"--seed=000"},
               "server: bad value for --seed: '000' (a whole number from 1 to 4294967295; seed 0 would draw what "
               "seed 1 draws)"},
        // 2^64 plus a value in range: read into 64 bits without a check on
        // every digit, each would wrap into its range (to 1, 50, 1000, 7).
        BadRow{"client",
               {"--level", "18446744073709551617"},
               "client: bad value for --level: '18446744073709551617' (a whole number from 1 to 4)"},
        BadRow{"client",
               {"--loss", "18446744073709551666"},
               "client: bad value for --loss: '18446744073709551666' (a whole number of percent from 0 to 100)"},
        BadRow{"server",
               {"--timeout", "18446744073709552616"},
               "server: bad value for --timeout: '18446744073709552616' (a whole number of microseconds from 1 to "
               "2147483647)"},
        BadRow{"client",
               {"--seed", "18446744073709551623"},
               "client: bad value for --seed: '18446744073709551623' (a whole number from 1 to 4294967295)"},
        BadRow{"client", {"--bogus"}, "client: unknown option '--bogus' (client --help lists the options)"},
        BadRow{"server", {"--bogus=1"}, "server: unknown option '--bogus' (server --help lists the options)"},
        BadRow{"client", {"-x"}, "client: unknown option '-x' (client --help lists the options)"},
        BadRow{"client", {"--l", "2"}, "client: unknown option '--l' (client --help lists the options)"},
        BadRow{"server", {"--level"}, "server: option '--level' needs a value (server --help lists the options)"},
        BadRow{"client", {"--version=2"}, "client: option '--version' takes no value"},
        BadRow{"server", {"extra"}, "server: unexpected argument 'extra' (server takes options only)"},
        BadRow{"client",
               {"--delay", "-1"},
               "client: bad value for --delay: '-1' (a whole number of microseconds from 0 to 60000000)"},
        BadRow{"server",
               {"--jitter", "60000001"},
               "server: bad value for --jitter: '60000001' (a whole number of microseconds from 0 to 60000000)"},
        BadRow{"client",
               {"--burst", "0"},
               "client: bad value for --burst: '0' (a whole number of datagrams from 1 to 1000000)"},
        BadRow{"server",
               {"--duplicate", "101"},
               "server: bad value for --duplicate: '101' (a whole number of percent from 0 to 100)"},
        BadRow{"client", {"--early-end=2"}, "client: bad value for --early-end: '2' (0 or 1)"},
        // --early-end takes its value after '=' only: a separate word is an argument.
        BadRow{"client", {"--early-end", "1"}, "client: unexpected argument '1' (client takes options only)"},
        BadRow{"client",
               {"--max-silence", "0"},
               "client: bad value for --max-silence: '0' (a whole number of seconds from 1 to 86400)"},
        BadRow{"server",
               {"--max-silence", "5"},
               "server: unknown option '--max-silence' (server --help lists the options)"},
        BadRow{"client", {"--events", ""}, "client: bad value for --events: '' (a file name)"},
        // A log that cannot be opened: before any socket and before the
        // settings line, as a bad option is.
        BadRow{"client",
               {"--events", "/nonexistent-dir/c.ndjson"},
               "client: cannot open the event log '/nonexistent-dir/c.ndjson': No such file or directory"},
        BadRow{"server",
               {"--loss", "0", "--events", "/proc/self/nope/s.ndjson"},
               "server: cannot open the event log '/proc/self/nope/s.ndjson': No such file or directory"},
        // The first bad option is the one told, and a bad value stops the
        // line even when good options follow it.
        BadRow{
            "client", {"--level", "9", "--bogus"}, "client: bad value for --level: '9' (a whole number from 1 to 4)"}),
    [](const ::testing::TestParamInfo<BadRow> &info) { return "Row" + std::to_string(info.index); });

// --help lists every option with the build's value as its default, and
// --version names the program; both on standard output, exit status 0,
// no settings line and no socket.
TEST(GoodCommandLine, HelpAndVersionExitZero) {
    const int early_end_default = KELTCP_BUILD_EARLY_END;
    for (const char *program : {"client", "server"}) {
        SCOPED_TRACE(program);
        const ProgramRun help = run_program(program, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        const std::string defaults[] = {
            "--level N     protocol level, 1 to 4 (default " + std::to_string(KELTCP_BUILD_VERSION) + ")",
            "0 to 100 (default " + std::to_string(KELTCP_BUILD_LOSS_RATE) + ")",
            "from 1 (default " + std::to_string(KELTCP_BUILD_TIMEOUT) + ")",
            "of the trace (default " + std::to_string(KELTCP_BUILD_DEBUG) + ")",
            "--seed N",
            "--version",
            "--delay US",
            "--jitter US",
            "--burst N",
            "--duplicate PCT",
            "--events FILE",
            "(default " + std::to_string(early_end_default) + ")"};
        for (const std::string &line : defaults) {
            EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
        }
        EXPECT_EQ(help.out.find("[KEL-TCP]"), std::string::npos);
        EXPECT_EQ(help.out.find("--max-silence") != std::string::npos, std::string(program) == "client");
        EXPECT_EQ(run_program(program, {"-h"}).out, help.out);

        const ProgramRun version = run_program(program, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(program) + " (KEL-TCP) " KELTCP_BUILD_PROJECT_VERSION "\n");
        EXPECT_EQ(version.err, "");
    }
}

// A --help or --version that standard output cannot take is no success:
// one line on standard error with the system's reason, and status 1.
TEST(GoodCommandLine, HelpAndVersionIntoAFullDeviceFail) {
    for (const char *program : {"client", "server"}) {
        for (const char *option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(program) + " " + option);
            const ProgramRun run = run_path(program_path(program), {option}, "", 20000, "/dev/full");
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, std::string(program) + ": standard output: No space left on device\n");
        }
    }
}

// The options given replace the build's values, in any order and in both
// spellings, and take effect: at level 2 the client makes no handshake,
// and with debug 0 it prints no record dump.
TEST(GoodCommandLine, SettingsLineStatesTheOptionsGiven) {
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    ASSERT_TRUE(server.ok()) << "UDP port 13487 is taken";
    const ProgramRun run = run_program(
        "client", {"--debug=0", "--seed", "7", "--timeout", "5000", "--loss", "0", "--level=2", "--delay", "300",
                   "--jitter=20", "--burst", "3", "--duplicate", "5", "--early-end", "--max-silence", "9"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err,
              "client: settings level=2 loss=0 timeout=5000 debug=0 seed=7 version=" KELTCP_BUILD_PROJECT_VERSION
              " delay=300 jitter=20 burst=3 duplicate=5 early_end=1 max_silence=9\n");
    EXPECT_TRUE(run.out.starts_with("[KEL-TCP] Appel de la fonction: kel_tcp_socket\n")) << run.out;
    EXPECT_NE(run.out.find("[VARLO] Connexion du socket KELTCP: OK\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Socket File Descriptor"), std::string::npos) << run.out;
    EXPECT_FALSE(server.receive(200).has_value()) << "a level-2 client sent a SYN";
}

// The bounds of each range are taken, and stated as given. The client
// runs below level 4 with no input (no datagram); level 4 is shown by a
// server, which then waits in its accept until it is killed.
TEST(GoodCommandLine, EveryBoundOfARangeIsTaken) {
    struct Row {
        const char *program;
        std::vector<std::string> args;
        std::string line;
    };
    const Row rows[] = {
        {"client",
         {"--level", "1", "--loss", "100", "--debug", "0"},
         settings_line("client", 1, 100, KELTCP_BUILD_TIMEOUT, 0, 1)},
        {"client",
         {"--level", "3", "--loss", "0", "--timeout", "1", "--debug", "1", "--seed", "1"},
         settings_line("client", 3, 0, 1, 1, 1)},
        {"client",
         {"--level=2", "--timeout=2147483647", "--seed=4294967295", "--debug=0"},
         settings_line("client", 2, KELTCP_BUILD_LOSS_RATE, 2147483647, 0, 4294967295ull)},
        {"server",
         {"--level", "4", "--loss", "100", "--debug", "0"},
         settings_line("server", 4, 100, KELTCP_BUILD_TIMEOUT, 0, 1)},
        // The channel's and the silence's upper bounds (the lower ones are
        // the defaults).
        {"client",
         {"--level", "2", "--debug", "0", "--delay", "60000000", "--jitter", "60000000", "--burst", "1000000",
          "--duplicate", "100", "--early-end=0", "--max-silence", "86400"},
         "client: settings level=2 loss=" + std::to_string(KELTCP_BUILD_LOSS_RATE) +
             " timeout=" + std::to_string(KELTCP_BUILD_TIMEOUT) +
             " debug=0 seed=1 version=" KELTCP_BUILD_PROJECT_VERSION
             " delay=60000000 jitter=60000000 burst=1000000 duplicate=100 early_end=0 max_silence=86400\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        const bool stays = std::string(row.program) == "server";
        const ProgramRun run = run_program(row.program, row.args, "", stays ? 1000 : 20000);
        EXPECT_EQ(run.status, stays ? -1 : 0) << run.out.substr(0, 2000);
        EXPECT_EQ(run.err, row.line);
        EXPECT_TRUE(run.out.starts_with("[KEL-TCP] Appel de la fonction: kel_tcp_socket\n")) << run.out.substr(0, 300);
    }
}

// Started under another name, as the installed keltcp-client and
// keltcp-server are, a program names itself by it in its usage, its
// version and its error lines; the settings line keeps the side's own
// name, which tools read.
TEST(GoodCommandLine, ProgramsNameThemselvesAsStarted) {
    char dir_template[] = "/tmp/keltcp-names-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    for (const char *side : {"client", "server"}) {
        SCOPED_TRACE(side);
        const std::string name = std::string("keltcp-") + side;
        const std::string link = dir + "/" + name;
        ASSERT_EQ(symlink(program_path(side).c_str(), link.c_str()), 0);

        const ProgramRun help = run_path(link, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.out.starts_with("Usage: " + name + " [OPTION]...\n")) << help.out.substr(0, 200);
        EXPECT_NE(help.out.find("  " + std::string(side) + ": settings level=N"), std::string::npos) << help.out;
        EXPECT_EQ(run_path(link, {"--version"}).out, name + " (KEL-TCP) " KELTCP_BUILD_PROJECT_VERSION "\n");
        const ProgramRun bad = run_path(link, {"--bogus"});
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.err, name + ": unknown option '--bogus' (" + name + " --help lists the options)\n");
        const ProgramRun stray = run_path(link, {"extra"});
        EXPECT_EQ(stray.err, name + ": unexpected argument 'extra' (" + name + " takes options only)\n");
        // The server runs on in its receive loop, until it is killed.
        const ProgramRun run = run_path(link, {"--level", "2", "--debug", "0"}, "", 1000);
        EXPECT_EQ(run.err, settings_line(side, 2, KELTCP_BUILD_LOSS_RATE, KELTCP_BUILD_TIMEOUT, 0, 1));
        std::remove(link.c_str());
    }
    rmdir(dir.c_str());
}

// Without options the settings line states the build's values and seed 1,
// whose draws are those of the unseeded generator, before the trace's
// first line.
TEST(GoodCommandLine, WithoutOptionsTheSettingsLineStatesTheBuild) {
    testing_support::Child server = testing_support::Child::program(program_path("server"));
    const std::string expected =
        "server: settings level=" + std::to_string(KELTCP_BUILD_VERSION) +
        " loss=" + std::to_string(KELTCP_BUILD_LOSS_RATE) + " timeout=" + std::to_string(KELTCP_BUILD_TIMEOUT) +
        " debug=" + std::to_string(KELTCP_BUILD_DEBUG) +
        " seed=1 version=" KELTCP_BUILD_PROJECT_VERSION " delay=0 jitter=0 burst=1 duplicate=0 early_end=" +
        std::to_string(KELTCP_BUILD_EARLY_END) + "\n";
    ASSERT_TRUE(server.wait_output("[VARLO] Bind du socket KELTCP: OK\n", 5000)) << server.output();
    server.stop(SIGKILL);
    // Standard error and output share one file here; the line comes first.
    EXPECT_TRUE(server.output().starts_with(expected + "[KEL-TCP] Appel de la fonction: kel_tcp_socket\n"))
        << server.output().substr(0, 300);
}

// The drop pattern of a level-1 client that sends 64 lines at loss 50 %:
// it sends each message once, so each message meets one draw of the loss
// emulator, and the trace says before the message's size line whether its
// datagram was dropped. True for a dropped message. The datagrams that the
// server's port received must be the others.
std::vector<bool> client_drops(const std::vector<std::string> &extra) {
    constexpr int kLines = 64;
    ScriptedPeer server(kServerUdpPort, kClientUdpPort);
    EXPECT_TRUE(server.ok()) << "UDP port 13487 is taken";
    std::string input;
    for (int i = 0; i < kLines; ++i) {
        input += "ligne " + std::to_string(i) + "\n";
    }
    std::vector<std::string> args = {"--level", "1", "--loss", "50", "--debug", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun run = run_program("client", args, input);
    EXPECT_EQ(run.status, 0) << run.err;

    std::vector<bool> dropped;
    const std::string marker = "[VARLO] Appel de kel_send avec un message de taille : ";
    std::size_t from = 0;
    for (std::size_t at = run.out.find(marker); at != std::string::npos; at = run.out.find(marker, from)) {
        dropped.push_back(run.out.substr(from, at - from).find("[KELTCP-CORE] Perte du paquet\n") != std::string::npos);
        from = at + marker.size();
    }
    EXPECT_EQ(dropped.size(), static_cast<std::size_t>(kLines)) << run.out.substr(0, 2000);
    int left = 0;
    for (const bool d : dropped) {
        left += d ? 0 : 1;
    }
    // Each line once, whatever copies a duplicating channel added.
    std::set<std::string> lines;
    for (const testing_support::ReceivedDatagram &d : server.drain(200)) {
        lines.insert(d.payload);
    }
    EXPECT_EQ(static_cast<int>(lines.size()), left) << "lines that reached the server's port";
    return dropped;
}

// What the C library's generator gives the emulator at loss 50 %, after
// srand(seed), or without any srand when `seed` is negative (the test
// process has drawn nothing before).
std::vector<bool> library_drops(long long seed, std::size_t n, uint32_t burst = 1) {
    if (seed >= 0) {
        std::srand(static_cast<unsigned>(seed));
    }
    loss_chain chain = make_loss_chain(50, burst);
    std::vector<bool> dropped;
    for (std::size_t i = 0; i < n; ++i) {
        const int draw = std::rand();
        dropped.push_back(burst == 1 ? draw <= loss_threshold(50) : loss_chain_drops(&chain, draw));
    }
    return dropped;
}

// --seed N is srand(N) before the first draw: two runs with one seed drop
// the same datagrams, those of the C library's sequence for that seed,
// and another seed drops others.
TEST(Seed, SameSeedGivesTheSameDropsTwice) {
    const std::vector<bool> first = client_drops({"--seed", "7"});
    const std::vector<bool> second = client_drops({"--seed", "7"});
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, library_drops(7, first.size()));
    const std::vector<bool> other = client_drops({"--seed", "8"});
    EXPECT_EQ(other, library_drops(8, other.size()));
    EXPECT_NE(other, first);
}

// Without --seed the generator stays unseeded: the drops are those of the
// C library's unseeded sequence, which every run had before the options
// came, and which the C language makes the one of seed 1 (what the
// settings line says).
TEST(Seed, WithoutSeedTheDropsAreTheUnseededOnes) {
    const std::vector<bool> unseeded = library_drops(-1, 64);
    EXPECT_EQ(client_drops({}), unseeded);
    EXPECT_EQ(client_drops({"--seed", "1"}), unseeded);
    EXPECT_NE(client_drops({"--seed", "2"}), unseeded);
}

// The delay, the jitter, the duplicates and the event log draw nothing
// from the loss emulator's generator: a seeded run drops the same
// datagrams with them as without. (The client waits for its delay line
// before it ends, so the server's port gets every datagram passed.)
TEST(Seed, ChannelAndEventsLeaveTheDropsAsTheyAre) {
    const std::vector<bool> plain = client_drops({"--seed", "11"});
    EXPECT_EQ(plain, library_drops(11, plain.size()));
    char path[] = "/tmp/keltcp-options-events-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(client_drops({"--seed", "11", "--delay", "3000", "--jitter", "2000", "--events", path}), plain);
    EXPECT_EQ(client_drops({"--seed", "11", "--duplicate", "50"}), plain);
    EXPECT_NE(slurp(path).find("\"ev\":\"drop\""), std::string::npos);
    std::remove(path);
}

// With --burst N the drop of each datagram is still one draw of the C
// library's generator, which moves the chain of bursts.
TEST(Seed, BurstsMoveTheChainWithTheSameDraws) {
    const std::vector<bool> bursts = client_drops({"--seed", "5", "--burst", "4"});
    EXPECT_EQ(bursts, library_drops(5, bursts.size(), 4));
    EXPECT_NE(bursts, library_drops(5, bursts.size()));
}

struct SilenceRow {
    std::vector<std::string> args;
    std::string input;
    int limit_s;            // the run must end within this
    std::string notice;     // in standard error, or empty: none expected
    std::string last_line;  // standard error's last line
};
void PrintTo(const SilenceRow &row, std::ostream *os) {
    for (const std::string &a : row.args) {
        *os << ' ' << a;
    }
}

class MaxSilence : public ::testing::TestWithParam<SilenceRow> {};

// A client with no server: --max-silence ends it with status 3 and one
// line that says what it waited for; after 5 s of silence it has said so
// first, on standard error and never in the trace.
TEST_P(MaxSilence, EndsAClientWithNoServerWithItsStatus) {
    const SilenceRow &row = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = run_program("client", row.args, row.input);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_LT(took, std::chrono::seconds(row.limit_s));
    EXPECT_TRUE(run.err.ends_with(row.last_line + "\n")) << run.err;
    if (row.notice.empty()) {
        EXPECT_EQ(run.err.find("likely causes"), std::string::npos) << run.err;
    } else {
        EXPECT_NE(run.err.find(row.notice), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.out.find("likely causes"), std::string::npos);
    EXPECT_EQ(run.out.find("exit status"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Client, MaxSilence,
    ::testing::Values(
        SilenceRow{{"--level", "2", "--debug", "0", "--max-silence", "1"},
                   "bonjour\n",
                   4,
                   "",
                   "client: no datagram from the server for 1 s while waiting for the acknowledgement of message 1: "
                   "ending (exit status 3)"},
        SilenceRow{{"--level", "4", "--debug", "0", "--timeout", "20000", "--max-silence", "6"},
                   "",
                   12,
                   "client: no datagram from the server for 5 s while waiting for the handshake (a SYN-ACK); likely "
                   "causes: no server running, a server at another level (--level), or loss 100\n",
                   "client: no datagram from the server for 6 s while waiting for the handshake (a SYN-ACK): ending "
                   "(exit status 3)"}),
    [](const ::testing::TestParamInfo<SilenceRow> &info) { return "Row" + std::to_string(info.index); });

}  // namespace

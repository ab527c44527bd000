// The built program as a user meets it: arguments, usage text, reports and
// exit status, in a scratch directory.
#include "support.h"

#include "convert/rewrite.h"
#include "platform/error.h"
#include "platform/report.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks the linend program against literal expectations for its exit status, its two output
// streams and the bytes left in the files. Most tests write small files, call run_linend and read
// the files back. Two call report_file_error inside the test process with stderr captured, and the
// last spawns the program by hand because it has to supply the error stream itself, passing on
// environ. Throughout, status 0 means every name was converted, 1 means misuse, and 2 means at
// least one name was reported while the others were still handled.
extern char** environ;
#endif

namespace {

// Compared byte for byte with the error stream, so any change to the program's usage text, spacing
// included, has to be made here too.
const char USAGE[] =
    "Program  linend  converts text files from DOS to UNIX etc.\n"
    "Usage:\n"
    "   linend option file(s)\n"
    "Options:\n"
    "   -u ... Unix (LF) to DOS (CRLF)\n"
    "   -d ... DOS (CRLF) to Unix (LF)\n"
    "   -m ... Macintosh (CR) to Unix (LF)\n"
    "   -M ... Macintosh (CR) to DOS (CRLF)\n"
    "   -U ... Unix (LF) to Macintosh (CR)\n"
    "   -c ... delete all CR\n"
    "   -l ... delete all LF\n"
    "Note: line feed LF=0x0A=10='\\n', carriage return CR=0x0D=13='\\r'\n";

using CommandLine = ScratchDir;

TEST_F(CommandLine, MisuseGivesTheUsageTextAndStatusOneAndTouchesNothing)
{
    const std::vector<std::vector<std::string>> cases = {
        {},          {"-d"},         {"a.txt"},       {"a.txt", "-d"}, {"-x", "a.txt"},
        {"-D", "a.txt"}, {"-ux", "a.txt"}, {"-dd", "a.txt"}, {"-", "a.txt"}, {"", "a.txt"},
        {"/d", "a.txt"}, {"d", "a.txt"},  {"--", "a.txt"},  {"-?", "a.txt"},
    };
    for (const auto& args : cases) {
        // Written anew for each case, so that a case that wrongly converted the file cannot affect
        // the ones after it.
        write_file("a.txt", "a\r\n");
        RunResult r = run_linend(args);
        std::string shown;
        // The quotes keep an empty argument visible in a failure message.
        for (const auto& a : args)
            shown += "'" + a + "' ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, USAGE) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(read_file("a.txt"), "a\r\n") << shown;
        EXPECT_FALSE(exists("$linend$.$$$"));
    }
}

// A pattern that matches no name but "." and "..", which are left out,
// is gone: a run left with no file name is a misuse. One that matches
// nothing stays, a name that does not exist.
TEST_F(CommandLine, APatternThatFindsOnlyDotAndDotDotLeavesNoFileAndGivesTheUsageText)
{
    ASSERT_TRUE(std::filesystem::create_directory("q"));
    // The two-letter name is out of reach of "?", which matches exactly one character.
    write_file("q/ab", "a\r\n");
    std::vector<std::string> patterns{"q/?"};
#ifndef _WIN32
    ASSERT_TRUE(std::filesystem::create_directory("dots"));
    write_file("dots/.hidden", "a\r\n");
    patterns.push_back("dots/*");   // a dot file stays hidden
#endif
    for (const std::string& pattern : patterns) {
        RunResult r = run_linend({"-d", pattern});
        EXPECT_EQ(r.status, 1) << pattern;
        EXPECT_EQ(r.err, USAGE) << pattern;
        EXPECT_EQ(r.out, "") << pattern;
    }
    EXPECT_EQ(read_file("q/ab"), "a\r\n");
    // "x*" matches neither "ab" nor the dot names, so the pattern itself is taken as a file name:
    // status 2 and a report instead of status 1 and the usage text.
    RunResult r = run_linend({"-d", "q/x*"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "q/x*: No such file or directory\n");
}

TEST_F(CommandLine, EachOptionSelectsItsConversion)
{
    const std::pair<const char*, const char*> cases[] = {
        {"-u", "a\r\r\nb\rc\r\n"}, {"-d", "a\nb\rc\n"},   {"-c", "a\nbc\n"},    {"-l", "a\rb\rc"},
        {"-m", "a\n\nb\nc\n"},     {"-M", "a\r\n\nb\r\nc\n"}, {"-U", "a\r\rb\rc\r"},
    };
    for (auto [option, expected] : cases) {
        // Holds a CR LF pair, a lone CR and a lone LF, so that all seven options give different
        // bytes and a mix-up of two of them shows. For example -d changes only the pair and keeps
        // the CR after "b", while -m turns both CRs into LFs, which makes "a\n\nb\nc\n".
        write_file("f.txt", "a\r\nb\rc\n");
        RunResult r = run_linend({option, "f.txt"});
        EXPECT_EQ(r.status, 0) << option << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file("f.txt"), expected) << option;
    }
}

TEST_F(CommandLine, LaterArgumentsAreFileNamesEvenWhenTheyLookLikeOptions)
{
    write_file("a.txt", "a\r\n");
    write_file("-U", "u\r\n");
    // Only the first argument selects a mode. "-l" is then a file that does not exist, and "-U" is
    // a file converted by -d like any other.
    RunResult r = run_linend({"-d", "-l", "-U", "a.txt"});
    EXPECT_EQ(r.err, "-l: No such file or directory\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("-U"), "u\n");
    EXPECT_EQ(read_file("a.txt"), "a\n");
}

TEST_F(CommandLine, AMissingFileIsReportedInTurnAndTheRunGoesOn)
{
    write_file("a.txt", "a\r\n");
    write_file("b.txt", "b\r\n");
    RunResult r = run_linend({"-d", "a.txt", "missing.txt", "b.txt", "gone"});
    EXPECT_EQ(r.err, "missing.txt: No such file or directory\ngone: No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file("a.txt"), "a\n");
    EXPECT_EQ(read_file("b.txt"), "b\n");
}

// An empty name drops the "name: " prefix as well, and a number the system has no text for,
// negative ones included, appears in the message itself.
TEST_F(CommandLine, ReportLineHasOneForm)
{
    const std::tuple<const char*, int, const char*> cases[] = {
        {"a.txt", ENOENT, "a.txt: No such file or directory\n"},
        {"", ENOENT, "No such file or directory\n"},
        {"b", 99999, "b: Unknown error 99999\n"},
        {"c", -5, "c: Unknown error -5\n"},
    };
    for (auto [name, error, line] : cases) {
        ::testing::internal::CaptureStderr();
        report_file_error(name, Error(error));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    }
}

// The cause stands between the name and the error text. Either may be empty and then takes its
// colon with it, so an empty cause gives the same line as the form without one.
TEST_F(CommandLine, ReportLineNamesWhatKeptTheFileAfterIt)
{
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {"a.txt", "d/$linend$.$$$", EEXIST, "a.txt: d/$linend$.$$$: File exists\n"},
        {"", "d/$linend$.$$$", EBUSY, "d/$linend$.$$$: Device or resource busy\n"},
        {"b", "", ENOENT, "b: No such file or directory\n"},
    };
    for (auto [name, cause, error, line] : cases) {
        ::testing::internal::CaptureStderr();
        report_file_error(name, cause, Error(error));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    }
}

TEST_F(CommandLine, ANameGivenTwiceIsConvertedTwice)
{
    // -u adds a CR before each LF even where one already stands, so the number of passes can be
    // read from the file: "1\n" becomes "1\r\n", then "1\r\r\n".
    write_file("a.txt", "1\n2\n");
    RunResult r = run_linend({"-u", "a.txt", "a.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("a.txt"), "1\r\r\n2\r\r\n");
}

#ifndef _WIN32
TEST_F(CommandLine, ErrorTextsAreEnglishWhateverTheLocale)
{
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("LANGUAGE", "de", 1);
    RunResult r = run_linend({"-d", "nothing"});
    unsetenv("LC_ALL");
    unsetenv("LANGUAGE");
    EXPECT_EQ(r.err, "nothing: No such file or directory\n");
}

// The error stream a pipe that does not wait (O_NONBLOCK), already full,
// whose reader comes to it only later: the run waits for room for its
// reports rather than drop them, and every one arrives, whole and in the
// order named, more than the pipe holds at once.
TEST_F(CommandLine, EveryReportArrivesThroughAFullErrorStreamThatDoesNotWait)
{
    constexpr int MISSING = 2000;
    int pipe_ends[2];
    // Close-on-exec keeps both original ends out of the program, which gets only the copy made as
    // its stderr.
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const int reader = pipe_ends[0], writer = pipe_ends[1];
    // As small as a pipe gets, and as full as it gets.
    const int size = fcntl(writer, F_SETPIPE_SZ, 4096);
    ASSERT_GT(size, 0);
    // The flag belongs to the open pipe, not to one descriptor, so the program's copy does not
    // wait either.
    ASSERT_EQ(fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK), 0);
    std::size_t filled = 0;
    const std::string block(4096, '#');
    for (ssize_t n; (n = write(writer, block.data(), block.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    // A full block may be refused while a little room is left; single bytes use that up. The count
    // marks where the reports begin in what is read later.
    for (ssize_t n; (n = write(writer, "#", 1)) > 0;)
        filled += static_cast<std::size_t>(n);
    ASSERT_EQ(errno, EAGAIN);

    std::vector<std::string> args{LINEND_BINARY, "-u"};
    std::string expected;
    for (int i = 0; i < MISSING; ++i) {
        args.push_back("missing-" + std::to_string(i) + ".txt");
        // Each line takes 40 bytes plus the digits of its number, 86890 bytes in all, many times a
        // pipe of 4096.
        expected += args.back() + ": No such file or directory\n";
    }
    // Named last, so its conversion shows that the run got past every report.
    write_file("last.txt", "converted after them all\n");
    args.push_back("last.txt");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so nothing may be added to args from here on.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, LINEND_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The program's stderr must be the only write end left, or the reader would never see the end
    // of the stream.
    close(writer);
    ASSERT_EQ(spawned, 0);

    // The reader comes late, then reads to the end, which comes when the
    // run has ended; a run that never ends leaves the reader after a
    // minute without a byte.
    usleep(300000);
    std::string got;
    bool ended = false;
    for (;;) {
        struct pollfd ready {reader, POLLIN, 0};
        // The minute applies to each wait, not to the whole run.
        if (poll(&ready, 1, 60000) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n == 0)
            ended = true;
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    close(reader);
    // Without this, waitpid below could block for good on a run that is stuck.
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(ended) << "the error stream never ended";
    // Must stop the test here, as substr throws when it starts beyond the end.
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(got.substr(0, filled), std::string(filled, '#'));
    const std::string reports = got.substr(filled);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), MISSING) << "report lines that arrived";
    std::size_t differ = 0;
    // If one text is the beginning of the other, this stops at the shorter length, which substr
    // still accepts.
    while (differ < reports.size() && differ < expected.size() && reports[differ] == expected[differ])
        ++differ;
    EXPECT_TRUE(reports == expected) << "the reports differ from byte " << differ << " on: \""
                                     << reports.substr(differ, 60) << "\"";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                              : "ended by signal " + std::to_string(WTERMSIG(status)));
    EXPECT_EQ(read_file("last.txt"), "converted after them all\r\n");
}
#endif

} // namespace

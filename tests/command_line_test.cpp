// The built program as a user meets it: arguments, usage text, reports and
// exit status, in a scratch directory.
#include "support.h"

#include "convert/rewrite.h"
#include "platform/error.h"

#include <cerrno>

namespace {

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
        write_file("a.txt", "a\r\n");
        RunResult r = run_linend(args);
        std::string shown;
        for (const auto& a : args)
            shown += "'" + a + "' ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, USAGE) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(read_file("a.txt"), "a\r\n") << shown;
        EXPECT_FALSE(exists("$linend$.$$$"));
    }
}

TEST_F(CommandLine, EachOptionSelectsItsConversion)
{
    const std::pair<const char*, const char*> cases[] = {
        {"-u", "a\r\r\nb\rc\r\n"}, {"-d", "a\nb\rc\n"},   {"-c", "a\nbc\n"},    {"-l", "a\rb\rc"},
        {"-m", "a\n\nb\nc\n"},     {"-M", "a\r\n\nb\r\nc\n"}, {"-U", "a\r\rb\rc\r"},
    };
    for (auto [option, expected] : cases) {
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
        set_last_error(error);
        report_file_error(name);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    }
}

TEST_F(CommandLine, ANameGivenTwiceIsConvertedTwice)
{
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
#endif

} // namespace

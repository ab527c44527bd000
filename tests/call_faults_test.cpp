// The built program with chosen calls failed by a preload of the tests'
// (failing_calls.c): each call of the road relative to a directory in
// turn, and each call on the temporary file; and the calls that give a
// converted file its owner, permission bits and attributes. Whatever
// fails, every file holds its old bytes or its converted ones; a file left
// with its old bytes is named in a report, and so is a temporary file left
// behind; every report gives the error of the call that failed, never one
// that an earlier call left; the exit status is 0 only where every file
// was converted; no run outlasts the program's own bounded waits; and a
// file that cannot be given its owner, bits and attributes whole is left
// exactly as it was.
#include "support.h"

#include "platform/temp_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Longer than any wait of the program's for a held temporary file name.
constexpr int LONGEST_RUN_SECONDS = 15;

// A run of the built program with the calls that `rules` (LINEND_FAULT)
// choose failed: how it ended, and the calls it made and had failed.
struct FaultyRun {
    bool ended = false;
    RunResult result;
    std::map<std::string, unsigned long> made;
    std::map<std::string, unsigned long> failed;
};

// Runs it in the current directory; `counts` is a file for the preload's
// counts of the calls, gone afterwards.
FaultyRun run_failing(const std::vector<std::string>& args, const std::string& rules, const std::string& counts)
{
    std::string preload = sanitizer_runtime();
    if (!preload.empty())
        preload += ' ';
    preload += FAILING_CALLS_PRELOAD;
    unlink(counts.c_str());
    RunningLinend running =
        start_linend(args, {"LD_PRELOAD=" + preload, "LINEND_FAULT=" + rules, "LINEND_FAULT_COUNTS=" + counts});
    FaultyRun run;
    run.ended = finish_linend_within(running, LONGEST_RUN_SECONDS, &run.result);
    std::istringstream lines(read_file(counts));
    std::string call;
    unsigned long made = 0;
    unsigned long failed = 0;
    while (lines >> call >> made >> failed) {
        run.made[call] = made;
        run.failed[call] = failed;
    }
    unlink(counts.c_str());
    return run;
}

std::string shown(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\n      ") : std::string(1, c);
    return out;
}

// The error texts that the report lines of `err` end with, each with its
// line: what follows the last ": ".
std::vector<std::pair<std::string, std::string>> reported_texts(const std::string& err)
{
    std::vector<std::pair<std::string, std::string>> texts;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t colon = line.rfind(": ");
        if (colon != std::string::npos && colon != 0)
            texts.emplace_back(line.substr(colon + 2), line);
    }
    return texts;
}

// The names that the report lines of `err` begin with, and the lines that
// are no report ("NAME: text").
std::multiset<std::string> reported_names(const std::string& err, std::vector<std::string>* not_reports)
{
    std::multiset<std::string> names;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t colon = line.find(": ");
        if (colon == std::string::npos || colon == 0)
            not_reports->push_back(line);
        else
            names.insert(line.substr(0, colon));
    }
    return names;
}

// ---- Each call of the road, failed in turn.

struct SweepFile {
    std::string name;
    std::string old_bytes;
    std::string converted;      // under -d
};

std::vector<SweepFile> sweep_files()
{
    std::vector<SweepFile> files;
    auto add = [&](const std::string& name, const std::string& bytes) {
        files.push_back({name, bytes, conversion_model(bytes, ConversionMode::DosToUnix)});
    };
    add("a.txt", "one\r\ntwo\r\n");
    add("same.txt", "nothing to change\n");
    add("large.txt", dos_text(1, 300 * 1024));
    // Whose first change lies past the first buffer read: the bytes before
    // it are copied as they are.
    add("late.txt", std::string(200 * 1024, 'x') + "\r\n");
    add("z.txt", "last\r\n");
    return files;
}

constexpr int SWEEP_ERRORS[] = {EIO, ENOSPC, EACCES, EDQUOT};
constexpr char KILLED_RUNS_BYTES[] = "left by a killed run\n";

const char* error_name(int error)
{
    switch (error) {
    case EIO: return "EIO";
    case ENOSPC: return "ENOSPC";
    case EACCES: return "EACCES";
    case EDQUOT: return "EDQUOT";
    }
    return "?";
}

struct SweepCase {
    const char* call;
    mode_t directory_mode;
    bool leftover;              // a killed run's temporary file is there to begin with
    const char* directory;      // what the files' directory is, for the test's name
};

std::string sweep_case_name(const ::testing::TestParamInfo<SweepCase>& info)
{
    return std::string(info.param.call) + "_" + info.param.directory;
}

void PrintTo(const SweepCase& c, std::ostream* out)
{
    *out << c.call << " in a directory of mode 0" << std::oct << c.directory_mode << std::dec
         << (c.leftover ? " with a killed run's temporary file" : "");
}

class CallFaultSweep : public ScratchDir, public ::testing::WithParamInterface<SweepCase> {
protected:
    // A directory of its own for the run `id`, holding the files as they
    // were, and the leftover of a killed run where the case has one; the
    // run names them by their path from the scratch directory.
    std::string fresh_files(const std::string& id)
    {
        std::string where = id + "/files";
        fs::remove_all(id);
        fs::create_directories(where);
        EXPECT_EQ(chmod(where.c_str(), GetParam().directory_mode), 0);
        for (const SweepFile& f : files)
            write_file(where + "/" + f.name, f.old_bytes);
        if (GetParam().leftover)
            write_file(where + "/" + TEMP_FILE_NAME, KILLED_RUNS_BYTES);
        return where;
    }

    std::vector<std::string> arguments(const std::string& where) const
    {
        std::vector<std::string> args{"-d"};
        for (const SweepFile& f : files)
            args.push_back(where + "/" + f.name);
        return args;
    }

    // What the run in `where`, with its call failed with `error`, did
    // wrong, one line each; none if it kept every promise.
    std::vector<std::string> broken_promises(const std::string& where, const FaultyRun& run, int error) const
    {
        std::vector<std::string> problems;
        const RunResult& r = run.result;
        if (!run.ended)
            problems.push_back("still going after " + std::to_string(LONGEST_RUN_SECONDS) + " s: killed");
        std::vector<std::string> not_reports;
        std::multiset<std::string> named = reported_names(r.err, &not_reports);
        for (const std::string& line : not_reports)
            problems.push_back("a line on the error stream that is no report: " + line);
        if (!r.out.empty())
            problems.push_back("standard output written: " + r.out);
        const std::string temp = where + "/" + TEMP_FILE_NAME;
        // A flush that fails after the renames leaves each file it was to
        // write out old or new on the disk: such a file is reported, by its
        // name, converted as it is in the cache.
        const std::string call = GetParam().call;
        const bool renames_flushed = call == "syncfs" || call == "fsync";
        std::set<std::string> known{temp};
        int left = 0;
        for (const SweepFile& f : files) {
            const std::string path = where + "/" + f.name;
            known.insert(path);
            std::string now = read_file(path);
            if (now != f.old_bytes && now != f.converted) {
                problems.push_back(path + " holds neither its old bytes nor its converted ones ("
                                   + std::to_string(now.size()) + " bytes)");
            } else if (now != f.converted) {
                ++left;
                if (named.count(path) == 0)
                    problems.push_back(path + " left as it was, and no report names it");
            } else if (now != f.old_bytes && named.count(path) != 0 && !renames_flushed) {
                problems.push_back(path + " converted, yet reported as left as it was");
            }
        }
        for (const std::string& name : named)
            if (known.count(name) == 0)
                problems.push_back("a report that names no file of the run: " + name);
        // A killed run's leftover that stays is no file of this run's.
        for (const std::string& name : names_in(where))
            if (name.rfind("$linend$", 0) == 0 && named.count(where + "/" + name) == 0
                && !(GetParam().leftover && name == TEMP_FILE_NAME && read_file(temp) == KILLED_RUNS_BYTES))
                problems.push_back("a temporary file left, and no report names it: " + where + "/" + name + " ("
                                   + std::to_string(read_file(where + "/" + name).size()) + " bytes)");
        if (r.status == 0 && left > 0)
            problems.push_back("exit status 0 with " + std::to_string(left) + " files left as they were");
        if (r.status == 0 && !r.err.empty())
            problems.push_back("exit status 0 after a report");
        if (r.status == 2 && r.err.empty())
            problems.push_back("exit status 2 without a report");
        if (r.status != 0 && r.status != 2)
            problems.push_back("exit status " + std::to_string(r.status));
        // Each report gives the cause of its own failure: the error the
        // call was failed with, never one that an earlier call left (the
        // run here meets no file changed meanwhile, nor a shared name held
        // or taken, which have texts of their own).
        const std::string injected = std::strerror(error);
        for (const auto& [text, line] : reported_texts(r.err))
            if (text != injected)
                problems.push_back("a report that gives another cause than the failed call's (" + injected
                                   + "): " + line);
        return problems;
    }

    const std::vector<SweepFile> files = sweep_files();
};

TEST_P(CallFaultSweep, EveryFileConvertedOrLeftAndReportedWhicheverCallFails)
{
    const SweepCase& c = GetParam();
    // Without faults, to count the calls: each is failed in turn below,
    // then every one of them.
    std::string where = fresh_files("count");
    FaultyRun plain = run_failing(arguments(where), "", dir + "/count.calls");
    ASSERT_TRUE(plain.ended);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    for (const SweepFile& f : files)
        ASSERT_EQ(read_file(where + "/" + f.name), f.converted) << f.name;
    unsigned long calls = plain.made[c.call];
    std::printf("%lu calls of %s in a run over %zu files in a directory of mode %04o\n", calls, c.call,
                files.size(), static_cast<unsigned>(c.directory_mode));
    if (calls == 0)
        GTEST_SKIP() << "skipped: no run makes " << c.call << " here";

    struct Run {
        std::string rule;
        int error;
        std::string where;
        FaultyRun run;
        std::vector<std::string> problems;
    };
    std::vector<Run> runs;
    for (unsigned long n = 1; n <= calls + 1; ++n) {
        for (int error : SWEEP_ERRORS) {
            std::string which = n <= calls ? std::to_string(n) : std::string("*");
            runs.push_back({std::string(c.call) + ":" + which + ":" + error_name(error), error,
                            "run" + std::to_string(runs.size()), {}, {}});
        }
    }
    // A few at a time, each in its own directory: a run may wait for a
    // while.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < runs.size();) {
            Run& run = runs[i];
            std::string files_there = fresh_files(run.where);
            run.run = run_failing(arguments(files_there), run.rule, dir + "/" + run.where + ".calls");
            run.problems = broken_promises(files_there, run.run, run.error);
            if (run.run.failed[c.call] == 0)
                run.problems.push_back("the call was never failed: the run made " + std::to_string(run.run.made[c.call])
                                       + " calls of it");
        }
    };
    std::vector<std::thread> workers;
    for (int k = 0; k < 8; ++k)
        workers.emplace_back(work);
    for (std::thread& w : workers)
        w.join();

    int broken = 0;
    for (const Run& run : runs) {
        if (run.problems.empty())
            continue;
        std::string what;
        for (const std::string& p : run.problems)
            what += "\n    " + p;
        ADD_FAILURE() << "LINEND_FAULT=" << run.rule << ": exit status " << run.run.result.status
                      << ", error stream:\n      " << shown(run.run.result.err) << "\n  broken:" << what;
        ++broken;
    }
    std::printf("%zu runs, %d broke a promise\n", runs.size(), broken);
}

// Each call relative to a directory in a plain directory, in one that
// others may write and that has no sticky bit (where the file is exchanged
// with the temporary file, and the file it replaced removed after), and
// beside a killed run's leftover (which is removed first).
std::vector<SweepCase> sweep_cases()
{
    std::vector<SweepCase> cases;
    for (const char* call : {"openat", "linkat", "renameat2", "renameat", "unlinkat", "fstatat"}) {
        cases.push_back({call, 0755, false, "Plain"});
        cases.push_back({call, 0777, false, "WorldWritable"});
        cases.push_back({call, 0755, true, "WithLeftover"});
    }
    // And the calls on the temporary file itself: its access, its times,
    // its flags and its flush; and on the file and the temporary file
    // both: their locks, their bytes and their status.
    for (const char* call : {"fchmod", "fsetxattr", "futimens", "ioctl", "fsync", "syncfs", "flock",
                             "copy_file_range", "read", "fstat"})
        cases.push_back({call, 0755, false, "Plain"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RoadCalls, CallFaultSweep, ::testing::ValuesIn(sweep_cases()), sweep_case_name);

// ---- A file system that makes no file without a name, though its kind would.

using RefusedUnnamedFile = ScratchDir;

// Where the file system refuses the first file without a name, its
// directory makes none from then on: the refusal is no error of any file,
// every temporary file is made under the shared name instead, and the
// file system is not asked again for each file.
TEST_F(RefusedUnnamedFile, IsAskedOfTheDirectoryAndEveryFileGoesUnderTheSharedName)
{
    for (int count : {1, 12}) {
        SCOPED_TRACE(std::to_string(count) + " files");
        const std::string where = "files" + std::to_string(count);
        ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
        std::vector<std::string> args{"-d"};
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%d.txt", 100 + i);
            names.push_back(name);
            write_file(where + "/" + names.back(), "one\r\ntwo\r\n");
            args.push_back(where + "/" + names.back());
        }
        FaultyRun run = run_failing(args, "tmpfile:*:EOPNOTSUPP", dir + "/calls");
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        for (const std::string& name : names)
            EXPECT_EQ(read_file(where + "/" + name), "one\ntwo\n") << name;
        EXPECT_EQ(names_in(where), names) << "nothing left beside the files";
        if (run.made["tmpfile"] == 0)
            GTEST_SKIP() << "skipped: this system makes no file without a name";
        EXPECT_GE(run.failed["tmpfile"], 1u);
        EXPECT_LE(run.failed["tmpfile"], count == 1 ? 1u : 3u)
            << "asked once of each directory opened (one for each thread at most), not of each file";
    }
}


// ---- The owner, the permission bits and the attributes, or nothing.

// What a file is, for telling whether anything of it changed: its bytes,
// owner, group, permission bits and every extended attribute, its access
// control list among them.
struct FileState {
    std::string bytes;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::map<std::string, std::string> attributes;
};

FileState state_of(const std::string& path)
{
    FileState s;
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    s.bytes = read_file(path);
    s.owner = st.st_uid;
    s.group = st.st_gid;
    s.mode = st.st_mode & 07777;
    char names[4096];
    ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        ssize_t n = lgetxattr(path.c_str(), names + at, value, sizeof value);
        s.attributes[names + at] = n < 0 ? std::string("<unreadable>") : std::string(value, static_cast<std::size_t>(n));
    }
    return s;
}

// How `now` differs from `before`, or "" if in nothing.
std::string difference(const FileState& before, const FileState& now)
{
    std::string what;
    if (now.bytes != before.bytes)
        what += " bytes";
    if (now.owner != before.owner)
        what += " owner (" + std::to_string(before.owner) + " -> " + std::to_string(now.owner) + ")";
    if (now.group != before.group)
        what += " group (" + std::to_string(before.group) + " -> " + std::to_string(now.group) + ")";
    if (now.mode != before.mode) {
        char modes[32];
        std::snprintf(modes, sizeof modes, " (%04o -> %04o)", static_cast<unsigned>(before.mode),
                      static_cast<unsigned>(now.mode));
        what += std::string(" mode") + modes;
    }
    for (const auto& [name, value] : before.attributes)
        if (now.attributes.count(name) == 0 || now.attributes.at(name) != value)
            what += " " + name;
    for (const auto& [name, value] : now.attributes)
        if (before.attributes.count(name) == 0)
            what += " " + name + " (new)";
    return what;
}

// Root converts files of the user nobody's.
class OwnershipUnderFaults : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "skipped: files of another user converted by root need root";
        struct passwd* user = getpwnam("nobody");
        if (user == nullptr || user->pw_uid == 0)
            GTEST_SKIP() << "skipped: this system has no user nobody";
        nobody = user->pw_uid;
        nogroup = user->pw_gid;
        if (!quiet_shell("command -v setfacl"))
            GTEST_SKIP() << "skipped: setfacl is not installed (package acl)";
    }
    uid_t nobody = 0;
    gid_t nogroup = 0;
};

TEST_F(OwnershipUnderFaults, AFileWhoseOwnerModeOrAttributesCannotBeSetIsLeftExactlyAsItWas)
{
    struct Kind {
        const char* name;
        mode_t mode;
        bool root_group;        // the group root's, not nobody's
        const char* list;       // setfacl's entries, or none
    };
    const Kind kinds[] = {
        {"shared.txt", 0664, false, ""},
        {"private.txt", 0640, false, "u:daemon:r"},
        {"setuid.txt", 04755, false, ""},
        {"setgid.txt", 02775, true, "u:daemon:rw"},
        {"group.txt", 0660, true, ""},
    };
    struct Fault {
        const char* call;
        const char* which;      // every call, or the first alone
        const char* match;      // of the attribute's name, for fsetxattr
    };
    const Fault faults[] = {
        {"fchown", "*", ""},
        {"fchown", "1", ""},    // the owner's and group's, not the group's alone after it
        {"fchmod", "*", ""},
        {"fsetxattr", "*", "system.posix_acl_access"},
        {"fsetxattr", "*", "user."},
    };
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir("d", 0755), 0);
    for (const Fault& fault : faults) {
        for (int error : {EDQUOT, EIO}) {
            std::string rule = std::string(fault.call) + ":" + fault.which + ":" + error_name(error);
            if (*fault.match != '\0')
                rule += std::string(":") + fault.match;
            int failed_runs = 0;
            for (const Kind& kind : kinds) {
                const std::string path = std::string("d/") + kind.name;
                SCOPED_TRACE("LINEND_FAULT=" + rule + " over " + path);
                unlink(path.c_str());
                write_file(path, "one\r\ntwo\r\n");
                ASSERT_EQ(setxattr(path.c_str(), "user.linend", "kept", 4, 0), 0)
                    << "user attributes here: " << std::strerror(errno);
                if (*kind.list != '\0') {
                    ASSERT_TRUE(quiet_shell("setfacl -m " + std::string(kind.list) + " " + path));
                }
                ASSERT_EQ(chown(path.c_str(), nobody, kind.root_group ? 0 : nogroup), 0);
                ASSERT_EQ(chmod(path.c_str(), kind.mode), 0);
                FileState before = state_of(path);

                FaultyRun run = run_failing({"-d", path}, rule, dir + "/calls");
                ASSERT_TRUE(run.ended);
                FileState now = state_of(path);
                for (const std::string& name : names_in("d"))
                    EXPECT_NE(name.rfind("$linend$", 0), 0u) << "a temporary file is left: " << name;
                const RunResult& r = run.result;
                if (run.failed[fault.call] == 0) {
                    // Not made for this file: converted, and all of it kept.
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(now.bytes, "one\ntwo\n");
                    now.bytes = before.bytes;
                    EXPECT_EQ(difference(before, now), "") << "what the converted file did not keep";
                    continue;
                }
                ++failed_runs;
                std::string changed = difference(before, now);
                EXPECT_TRUE(changed.empty() && r.status == 2 && r.err.rfind(path + ": ", 0) == 0)
                    << "changed:" << (changed.empty() ? " nothing" : changed) << "; exit status " << r.status
                    << "; error stream: \"" << r.err << "\"";
                // The error of the call that failed, and no other.
                EXPECT_EQ(r.err, path + ": " + std::strerror(error) + "\n");
            }
            std::printf("%s: the call failed for %d of %zu files\n", rule.c_str(), failed_runs, std::size(kinds));
        }
    }
}

using FailedFlush = ScratchDir;

// Checks run `r` over `top`/d<n>/f<i>.txt, `directories` of `files`
// each, where the flushes of the directories `failing` failed: each of
// their files, and only those, is reported with the reason, the exit
// status is 2, and every file is converted in the cache.
void expect_every_file_named(const RunResult& r, const std::string& top, const std::vector<int>& failing,
                             int directories, int files, const char* what)
{
    std::string expected;
    for (int d : failing)
        for (int i = 0; i < files; ++i)
            expected += top + "/d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt: Input/output error\n";
    EXPECT_EQ(r.err, expected) << what;
    EXPECT_EQ(r.status, 2) << what;
    for (int d = 0; d < directories; ++d)
        for (int i = 0; i < files; ++i)
            EXPECT_EQ(read_file(top + "/d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt"), "one\ntwo\n")
                << what << ": converted in the cache";
}

// The flush that writes out the renames of a run fails: the run's last
// flush of its file system, after one run over many files, or the flush
// of a directory, where the files go one at a time (few open files).
// Every file whose rename it was to write out is reported, by its name,
// with the reason, as the user must convert it again where it is old on
// the disk; no other file is, and the exit status is 2.
TEST_F(FailedFlush, NamesEveryFileWhoseRenameItWasToWriteOut)
{
    constexpr int FILES = 10;
    struct Case {
        const char* what;
        int directories;
        bool one_at_a_time;
        std::vector<int> failing;     // the directories whose flush fails
    };
    const Case cases[] = {
        {"the last flush of the file system, one directory", 1, false, {0}},
        {"the last flush of the file system, two directories", 2, false, {0, 1}},
        {"the last flush of the file system, five directories", 5, false, {0, 1, 2, 3, 4}},
        {"the flush of the directory, one at a time, one directory", 1, true, {0}},
        {"the flush of each directory, one at a time, two directories", 2, true, {0, 1}},
        {"the flush of each directory, one at a time, five directories", 5, true, {0, 1, 2, 3, 4}},
        {"the flush of the second of two directories, one at a time", 2, true, {1}},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string top = "case" + std::to_string(index++);
        std::vector<std::string> args{"-d"};
        std::string rules;
        for (int d = 0; d < c.directories; ++d) {
            const std::string where = top + "/d" + std::to_string(d);
            fs::create_directories(where);
            for (int i = 0; i < FILES; ++i) {
                write_file(where + "/f" + std::to_string(i) + ".txt", "one\r\ntwo\r\n");
                args.push_back(where + "/f" + std::to_string(i) + ".txt");
            }
        }
        // The second flush of the file system is the last: the first wrote
        // out the batch's files, before their renames.
        if (!c.one_at_a_time)
            rules = "syncfs:2:EIO";
        for (int d : c.failing)
            if (c.one_at_a_time)
                rules += (rules.empty() ? "" : ",") + std::string("fsync:*:EIO:/") + top + "/d" + std::to_string(d) + "$";
        std::string preload = sanitizer_runtime();
        preload += (preload.empty() ? "" : " ") + std::string(FAILING_CALLS_PRELOAD);
        const std::string counts = dir + "/" + top + ".calls";
        std::vector<std::string> argv{"prlimit", c.one_at_a_time ? "--nofile=20:20" : "--nofile=4096", LINEND_BINARY};
        argv.insert(argv.end(), args.begin() + 0, args.end());
        RunningLinend run = start_program(argv, {"LD_PRELOAD=" + preload, "LINEND_FAULT=" + rules,
                                                 "LINEND_FAULT_COUNTS=" + counts});
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, LONGEST_RUN_SECONDS, &r)) << c.what;
        const std::string made = read_file(counts);
        EXPECT_NE(made.find(c.one_at_a_time ? "fsync " : "syncfs 2 1"), std::string::npos)
            << c.what << ": the flush was failed (" << made << ")";
        expect_every_file_named(r, top, c.failing, c.directories, FILES, c.what);
    }
}

// The renames of each batch but the last of a run over many files are
// written out with a flush of each directory, once the next batch is on
// the disk: the flush of chosen directories fails there. Every file of
// those directories is reported, by its name, with the reason; no other
// file is, and the exit status is 2.
TEST_F(FailedFlush, NamesEveryFileOfADirectoryWhoseFlushFailsBetweenBatches)
{
    constexpr int DIRECTORIES = 4;
    constexpr int FILES = 300;      // so the first two directories are in no run's last batch
    struct Case {
        const char* what;
        std::vector<int> failing;
    };
    const Case cases[] = {
        {"the first directory", {0}},
        {"the second directory", {1}},
        {"the first two directories", {0, 1}},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string top = "batches" + std::to_string(index++);
        std::vector<std::string> argv{"prlimit", "--nofile=4096", LINEND_BINARY, "-d"};
        for (int d = 0; d < DIRECTORIES; ++d) {
            const std::string where = top + "/d" + std::to_string(d);
            fs::create_directories(where);
            for (int i = 0; i < FILES; ++i) {
                write_file(where + "/f" + std::to_string(i) + ".txt", "one\r\ntwo\r\n");
                argv.push_back(where + "/f" + std::to_string(i) + ".txt");
            }
        }
        std::string rules;
        for (int d : c.failing)
            rules += (rules.empty() ? "" : ",") + std::string("fsync:*:EIO:/") + top + "/d" + std::to_string(d) + "$";
        std::string preload = sanitizer_runtime();
        preload += (preload.empty() ? "" : " ") + std::string(FAILING_CALLS_PRELOAD);
        const std::string counts = dir + "/" + top + ".calls";
        RunningLinend run = start_program(argv, {"LD_PRELOAD=" + preload, "LINEND_FAULT=" + rules,
                                                 "LINEND_FAULT_COUNTS=" + counts});
        RunResult r;
        ASSERT_TRUE(finish_linend_within(run, LONGEST_RUN_SECONDS, &r)) << c.what;
        const std::string made = read_file(counts);
        EXPECT_NE(made.find("fsync "), std::string::npos) << c.what << ": the flush was failed (" << made << ")";
        expect_every_file_named(r, top, c.failing, DIRECTORIES, FILES, c.what);
    }
}

} // namespace

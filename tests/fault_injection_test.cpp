// The built program under injected faults: fiu-run (Debian's fiu-utils)
// with its POSIX preload makes chosen C library calls fail at random, and
// every run over a mix of files, by name, by pattern and across file
// systems, must keep the program's promises:
//  - every file holds its old bytes or its converted bytes;
//  - every file left with its old bytes is named in a report line
//    "NAME: error text", NAME as the command line (or the expansion of a
//    pattern) gave it, with the text of the injected error; a directory
//    read that fails under a pattern may name the pattern instead;
//  - the exit status is 0 only if every file was converted, 2 if one was
//    not, and 255 only after the out-of-memory message, with nothing
//    converted;
//  - no temporary file is left anywhere.
//
// The injection's random draws come from FIU_PRNG_SEED, and each row fixes
// the error number it injects (failinfo), so a run is repeated by its
// command line; only where threads of the program make calls of the row
// at once (the files of a batch are written out together) may they take
// the draws in another order. Between fiu-run and linend, preload_first puts a small
// library of the test's in front of the injection's: a report whose write
// the injection fails is written all the same, so that a report lost to a
// failed write on the error stream is never taken for one the program did
// not give.
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char POSIX_PRELOAD[] = "/usr/lib/fiu/fiu_posix_preload.so";
constexpr char OUT_OF_MEMORY[] = "Out of memory while expanding wildcards";

// A fault point of fiu's POSIX preload (a name ending in '*' covers all
// that begin so) and the error number its failures give; 0 for the points
// that only shorten a read or a write.
struct FaultRow {
    const char* point;
    int error;
};

constexpr FaultRow ROWS[] = {
    {"posix/io/oc/open", EIO},
    {"posix/io/oc/open", EMFILE},
    {"posix/io/oc/close", EIO},
    {"posix/io/rw/read", EIO},
    {"posix/io/rw/read/reduce", 0},
    {"posix/io/rw/write", ENOSPC},
    {"posix/io/rw/write/reduce", 0},
    {"posix/io/rw/pread", EIO},
    {"posix/io/rw/pwrite", ENOSPC},
    {"posix/io/rw/ftruncate", EIO},
    {"posix/io/dir/unlink", EIO},
    {"posix/io/dir/rename", EIO},
    {"posix/io/dir/opendir", EIO},
    {"posix/io/dir/readdir", EIO},
    {"posix/io/dir/closedir", EIO},
    {"posix/io/sync/fsync", EIO},
    {"posix/io/sync/fdatasync", EIO},
    {"libc/mm/malloc", ENOMEM},
    {"libc/mm/calloc", ENOMEM},
    {"libc/mm/realloc", ENOMEM},
    // Several at once: a rename that fails, then the removal after it.
    {"posix/io/dir/*", EIO},
    {"posix/io/*", EIO},
};
constexpr double PROBABILITIES[] = {0.02, 0.1, 0.5};
constexpr unsigned SEEDS[] = {1, 2, 3, 4, 5};

// How a run names the files: one by one from their directory, or by a
// pattern from the directory above, where the temporary file is made; or
// so, with the files on another file system (a tmpfs), where each is
// copied across.
enum class Naming { ByName, ByPattern, AcrossFileSystems };

const char* naming_text(Naming naming)
{
    switch (naming) {
    case Naming::ByName: return "by name";
    case Naming::ByPattern: return "by pattern";
    case Naming::AcrossFileSystems: return "across file systems";
    }
    return "";
}

// Where a run works and what it is given.
struct Places {
    std::string root;           // the run's own directory
    std::string files;          // the directory of the files
    std::string directory;      // the current directory of the run
    std::string prefix;         // before each file's name, as the run is given it
    std::string pattern;        // the pattern it is given; empty by name
};

struct FileCase {
    std::string name;
    std::string old_bytes;
    std::string converted;      // under -d
};

std::vector<FileCase> file_mix()
{
    std::vector<FileCase> mix;
    auto add = [&](const std::string& name, const std::string& bytes) {
        mix.push_back({name, bytes, conversion_model(bytes, ConversionMode::DosToUnix)});
    };
    std::string large;
    for (int i = 0; large.size() < 700 * 1024; ++i)
        large += "line " + std::to_string(i) + " of a large DOS file\r\n";
    add("empty.txt", "");
    add("unix.txt", "nothing\nto change\n");
    add("small.txt", "a\r\nb\r\n");
    add("mixed.txt", "dos\r\nunix\nmac\rdos again\r\nend");
    add("large.txt", large);
    // Its start, 300 KB, copied unchanged before the first change.
    add("late.txt", std::string(300 * 1024, 'u') + "\nthe first change\r\n");
    add("unix-large.txt", std::string(600 * 1024, 'x') + "\n");
    for (int i = 1; i <= 5; ++i)
        add("batch" + std::to_string(i) + ".txt", "batch file " + std::to_string(i) + "\r\n");
    return mix;
}

std::string shell_quoted(const std::string& s)
{
    if (!s.empty() && s.find_first_of(" '\"$*?\\;&|<>()") == std::string::npos)
        return s;
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string command_line(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty())
            line += ' ';
        line += shell_quoted(a);
    }
    return line;
}

std::string strip_newline(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::string program_on_path(const char* name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

struct Outcome {
    int status = -1;        // the exit status, -1 for a run that a signal ended
    int signal = 0;
    std::string out;
    std::string err;
};

// The environment of a run: the seed of the injection's random draws, a
// PATH for fiu-run's shell and the sanitizers' options, no more, so that
// the same command line repeats it. In a build with AddressSanitizer
// (`sanitized`) its leak check is left out: it runs at the exit with the
// faults still on, and its reading of the program's symbols then fails,
// so that the leaks the program keeps by design (its argument vector) are
// no longer told from others.
std::vector<std::string> run_environment(unsigned seed, bool sanitized)
{
    std::vector<std::string> env = {"FIU_PRNG_SEED=" + std::to_string(seed)};
    env.push_back("PATH=/usr/bin:/bin");
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        std::string options = value != nullptr ? value : "";
        if (sanitized && std::strcmp(name, "ASAN_OPTIONS") == 0)
            options += (options.empty() ? "" : ":") + std::string("detect_leaks=0");
        if (!options.empty())
            env.push_back(std::string(name) + "=" + options);
    }
    return env;
}

// Runs `args` in `directory` with the environment `env`, its output
// streams kept in `scratch`. A run still going after a minute has hung:
// it is killed.
Outcome run_in(const std::string& directory, const std::vector<std::string>& args,
               std::vector<std::string> env, const std::string& scratch)
{
    Outcome outcome;
    std::string out_name = scratch + "/out";
    std::string err_name = scratch + "/err";
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        outcome.err = std::string("cannot start: ") + std::strerror(spawned);
        return outcome;
    }
    int status = 0;
    bool killed = false;
    for (int waited = 0;; ++waited) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        if (waited == 60000 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    else
        outcome.signal = WTERMSIG(status);
    outcome.out = read_file(out_name);
    outcome.err = read_file(err_name);
    if (killed)
        outcome.err += "(hung: killed after a minute)\n";
    unlink(out_name.c_str());
    unlink(err_name.c_str());
    return outcome;
}

std::string ended(const Outcome& outcome)
{
    if (outcome.signal != 0)
        return std::string("ended by signal ") + strsignal(outcome.signal);
    return "exit status " + std::to_string(outcome.status);
}

// What a run did wrong, one line each; empty if it kept every promise.
std::vector<std::string> broken_promises(const std::vector<FileCase>& mix, const Places& places,
                                         const FaultRow& row, const Outcome& outcome)
{
    std::vector<std::string> problems;
    auto given_name = [&](const FileCase& f) { return places.prefix + f.name; };

    // The error stream: whole report lines, each naming a given file or
    // the pattern.
    std::set<std::string> named;
    bool pattern_named = false;
    bool out_of_memory = false;
    bool temp_named = false;    // a temporary file that could not be removed is reported
    std::set<std::string> known;
    for (const FileCase& f : mix)
        known.insert(given_name(f));
    std::stringstream lines(outcome.err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == OUT_OF_MEMORY) {
            out_of_memory = true;
            continue;
        }
        std::size_t colon = line.find(": ");
        std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
        std::string text = colon == std::string::npos ? "" : line.substr(colon + 2);
        if (name.substr(name.rfind('/') + 1).rfind("$linend$.", 0) == 0) {
            temp_named = true;
        } else if (!places.pattern.empty() && name == places.pattern) {
            pattern_named = true;
            // A search that fails at its start keeps the pattern as typed,
            // which then cannot be opened; memory that runs out in the
            // expansion ends the run instead.
            if (row.error == ENOMEM && text == std::strerror(ENOENT))
                problems.push_back("memory ran out in the expansion, and the pattern was kept as typed: " + line);
            else if (text != std::strerror(row.error) && text != std::strerror(ENOENT))
                problems.push_back("the pattern reported with another error than the injected one: " + line);
        } else if (known.count(name) == 0) {
            problems.push_back("a report that names no file given: " + line);
        } else {
            named.insert(name);
            if (row.error != 0 && text != std::strerror(row.error))
                problems.push_back("a report with another error than the injected one: " + line);
        }
    }
    if (!outcome.err.empty() && outcome.err.back() != '\n')
        problems.push_back("the error stream ends in a partial line");
    if (!outcome.out.empty())
        problems.push_back("standard output written: " + outcome.out);

    // The files, by their bytes; a file with nothing to change counts as
    // converted and as left alike.
    int left = 0;
    int converted = 0;
    for (const FileCase& f : mix) {
        std::string now = read_file(places.files + "/" + f.name);
        bool is_old = now == f.old_bytes;
        bool is_converted = now == f.converted;
        if (!is_old && !is_converted) {
            problems.push_back(given_name(f) + " holds neither its old bytes nor its converted ones ("
                               + std::to_string(now.size()) + " bytes)");
        } else if (!is_converted) {
            ++left;
            if (named.count(given_name(f)) == 0 && !pattern_named && !out_of_memory)
                problems.push_back(given_name(f) + " left as it was, and no report names it");
        } else if (!is_old) {
            ++converted;
            if (named.count(given_name(f)) != 0)
                problems.push_back(given_name(f) + " converted, yet reported as left as it was");
        }
    }

    // The exit status.
    if (outcome.signal != 0) {
        problems.push_back("ended by signal " + std::to_string(outcome.signal) + " (" + strsignal(outcome.signal)
                           + ")");
    } else if (outcome.status == 255) {
        if (!out_of_memory)
            problems.push_back("exit status 255 without the out-of-memory message");
        if (converted > 0)
            problems.push_back("exit status 255, yet " + std::to_string(converted) + " files converted");
    } else if (outcome.status == 0) {
        if (left > 0)
            problems.push_back("exit status 0 with " + std::to_string(left) + " files left as they were");
        if (!outcome.err.empty())
            problems.push_back("exit status 0 after a report");
    } else if (outcome.status == 2) {
        if (outcome.err.empty())
            problems.push_back("exit status 2 without a report");
    } else {
        problems.push_back("exit status " + std::to_string(outcome.status));
    }
    if (out_of_memory && outcome.status != 255)
        problems.push_back("the out-of-memory message with exit status " + std::to_string(outcome.status));
    if (row.error == 0 && (left > 0 || outcome.status != 0))
        problems.push_back("a shortened read or write is no failure, yet a file was left or the run failed");

    for (const std::string& top : {places.root, places.files}) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(top, error); it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (it->path().filename().string().rfind("$linend$.", 0) == 0 && !temp_named)
                problems.push_back("a temporary file left, and no report names it: " + it->path().string());
        }
    }
    return problems;
}

class FaultInjection : public ScratchDir {};

TEST_F(FaultInjection, EveryFileConvertedOrLeftAndReportedUnderEveryFault)
{
    std::string fiu_run = program_on_path("fiu-run");
    if (fiu_run.empty() || access(POSIX_PRELOAD, R_OK) != 0)
        GTEST_SKIP() << "skipped: needs fiu-run and its POSIX preload " << POSIX_PRELOAD
                     << " (Debian package fiu-utils)";
    std::string asan = sanitizer_runtime();
    std::string preloads = (asan.empty() ? "" : asan + " ") + KEEP_REPORTS_PRELOAD;

    // The other file system: a tmpfs, which needs root.
    std::string other_path = dir + "/other";
    TmpfsMount other(other_path, "size=64m");
    if (!other.mounted())
        std::printf("runs across file systems skipped: they need a tmpfs mount, which needs root (%s)\n",
                    other.why().c_str());

    const std::vector<FileCase> mix = file_mix();
    std::vector<std::string> names;
    for (const FileCase& f : mix)
        names.push_back(f.name);

    // Every run, in the order of the table; each in a directory of its own.
    struct Run {
        const FaultRow* row;
        std::string key;        // the row, the probability and the naming
        unsigned seed;
        Places places;
        std::vector<std::string> env;
        std::vector<std::string> args;
        Outcome outcome;
        std::vector<std::string> problems;
    };
    std::vector<Run> runs;
    for (const FaultRow& row : ROWS) {
        // The sanitizer's allocator is its own: the injection never reaches it.
        if (std::strncmp(row.point, "libc/mm/", 8) == 0 && !asan.empty()) {
            std::printf("%s: not run under AddressSanitizer, whose allocator the injection does not reach\n",
                        row.point);
            continue;
        }
        for (double probability : PROBABILITIES) {
            char command[160];
            std::snprintf(command, sizeof command, "enable_random name=%s,probability=%g,failinfo=%d", row.point,
                          probability, row.error);
            for (Naming naming : {Naming::ByName, Naming::ByPattern, Naming::AcrossFileSystems}) {
                if (naming == Naming::AcrossFileSystems && !other.mounted())
                    continue;
                char key[160];
                std::snprintf(key, sizeof key, "%s %s p=%g %s", row.point,
                              row.error != 0 ? std::strerror(row.error) : "-", probability, naming_text(naming));
                for (unsigned seed : SEEDS) {
                    std::string id = "run" + std::to_string(runs.size());
                    Places places;
                    places.root = dir + "/" + id;
                    places.files = places.root + "/files";
                    places.directory = places.root;
                    places.prefix = "files/";
                    if (naming == Naming::ByName) {
                        places.directory = places.files;
                        places.prefix = "";
                    } else if (naming == Naming::AcrossFileSystems) {
                        places.files = other_path + "/" + id;
                        places.prefix = "../other/" + id + "/";
                    }
                    std::vector<std::string> args = {fiu_run, "-x", "-f", "", "-c", command,
                                                     PRELOAD_FIRST, preloads, LINEND_BINARY, "-d"};
                    if (naming == Naming::ByName) {
                        args.insert(args.end(), names.begin(), names.end());
                    } else {
                        places.pattern = places.prefix + "*.txt";
                        args.push_back(places.pattern);
                    }
                    runs.push_back({&row, key, seed, places, run_environment(seed, !asan.empty()), args, {}, {}});
                }
            }
        }
    }

    // A few at a time: most of a run is waiting for the disk.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < runs.size();) {
            Run& run = runs[i];
            const Places& places = run.places;
            fs::create_directories(places.root);
            fs::create_directories(places.files);
            for (const FileCase& f : mix)
                write_file(places.files + "/" + f.name, f.old_bytes);
            run.outcome = run_in(places.directory, run.args, run.env, places.root);
            run.problems = broken_promises(mix, places, *run.row, run.outcome);
            fs::remove_all(places.root);
            fs::remove_all(places.files);
        }
    };
    std::vector<std::thread> workers;
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned k = 0; k < count; ++k)
        workers.emplace_back(work);
    for (std::thread& w : workers)
        w.join();

    struct Tally {
        int runs = 0;
        int faulted = 0;    // runs that the faults changed: a report, or another status than 0
        int failed = 0;
        const Run* first = nullptr;
    };
    std::map<std::string, Tally> tallies;
    std::vector<std::string> order;
    for (const Run& run : runs) {
        if (tallies.count(run.key) == 0)
            order.push_back(run.key);
        Tally& tally = tallies[run.key];
        ++tally.runs;
        if (!run.outcome.err.empty() || run.outcome.status != 0)
            ++tally.faulted;
        if (!run.problems.empty() && tally.failed++ == 0)
            tally.first = &run;
    }
    std::printf("%-68s %5s %8s %7s\n", "fault point, error, probability, naming", "runs", "faulted", "failed");
    for (const std::string& key : order) {
        const Tally& tally = tallies[key];
        std::printf("%-68s %5d %8d %7d\n", key.c_str(), tally.runs, tally.faulted, tally.failed);
        if (tally.first == nullptr)
            continue;
        const Run& run = *tally.first;
        std::string what;
        for (const std::string& p : run.problems)
            what += "\n    " + p;
        ADD_FAILURE() << key << ": " << tally.failed << " of " << tally.runs
                      << " runs broke a promise; the first:\n  cd " << shell_quoted(run.places.directory)
                      << " && env -i " << command_line(run.env) << " " << command_line(run.args) << "\n  "
                      << ended(run.outcome) << ", error stream:\n    "
                      << strip_newline(run.outcome.err) << "\n  broken:" << what;
    }
}

} // namespace

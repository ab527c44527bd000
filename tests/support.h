// Helpers shared by the tests: scratch directories, whole files, running
// the built program.
#pragma once

#include "platform/file_ops.h"

#include "conversion_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Paths here are in UTF-8 on Windows, as the program holds names there.
std::string read_file(const std::string& path);

// Creates `name` afresh (removing any file of that name first) for reading
// and writing, as an open file handle of the platform layer; false on
// failure.
bool create_output_file(const std::string& name, FileHandle* handle);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);

// Opens an existing file by its name alone, for reading raw bytes, as the
// platform's own open in a directory does (on Windows it is the
// platform's).
Error file_open_read(const char* name, FileHandle* handle);
// `path` as std::filesystem takes it.
std::filesystem::path native_path(const std::string& path);
#ifdef _WIN32
std::wstring wide_text(const std::string& utf8);
std::string utf8_text(const std::wstring& wide);
#endif

// Bytes written in hex pairs, "61 0D 0A" -> "a\r\n".
std::string hex_bytes(const std::string& hex);

// A fresh directory that is the current directory for the test's span;
// removed, with everything in it, afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir;        // absolute path of the scratch directory
private:
    std::string previous;
};

#ifndef _WIN32
// Root's runs, and another user: root is needed, and a user nobody. The
// scratch directory is root's, and others may go through it.
class AsRootAndNobody : public ScratchDir {
protected:
    void SetUp() override;
    unsigned nobody = 0;
    unsigned nogroup = 0;
};

// A tmpfs mounted on a new directory for the test's span. Mounting needs
// root; `mounted()` says whether it worked, `why()` why not.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& path, const std::string& options = "size=4m");
    ~TmpfsMount();
    bool mounted() const { return ok; }
    std::string why() const { return reason; }
    bool remount(const std::string& options);
private:
    std::string path;
    bool ok = false;
    std::string reason;
};

// A bind mount of `from` on the new directory `to` for the test's span,
// read-only where asked. Mounting needs root; `ok` says whether it
// worked, `why` why not.
struct BindMount {
    BindMount(const std::string& from, const std::string& to, bool read_only = false);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    std::string where;
    bool ok = false;
    std::string why;
};

#define SKIP_UNLESS_MOUNTED(m) \
    if (!(m).mounted()) GTEST_SKIP() << "skipped: needs a tmpfs mount, which needs root (" << (m).why() << ")"

#endif

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built linend with `args` in the current directory.
RunResult run_linend(const std::vector<std::string>& args);

// Runs it with `option` over `names`: in one run, or (`alone`) in one run
// per name, one after the other; then the highest status of the runs and
// their error streams in order.
RunResult run_linend_over(const std::string& option, const std::vector<std::string>& names, bool alone);

#ifndef _WIN32
// The built linend, started in the current directory and not yet waited for.
struct RunningLinend {
    int pid = -1;
    char out_name[64] = "";
    char err_name[64] = "";
};
RunningLinend start_linend(const std::vector<std::string>& args);
// The same with `environment` ("NAME=value" each) in the test's own, in
// place of any variable of those names there.
RunningLinend start_linend(const std::vector<std::string>& args, const std::vector<std::string>& environment);
// Any program, `argv[0]` looked up in PATH, started as start_linend does.
RunningLinend start_program(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment = {});
// Waits for it to end; a run ended by a signal has status 128 + the signal.
RunResult finish_linend(RunningLinend& run);
// The same, waiting `seconds` at most: a run still going then is killed
// and false returned, so that a run that never ends fails its test rather
// than hangs it.
bool finish_linend_within(RunningLinend& run, int seconds, RunResult* result);
bool still_running(int pid);

// The shared AddressSanitizer runtime of this process, if it has one: the
// program of this build has it too, and a library preloaded into that
// program comes after it. "" without.
std::string sanitizer_runtime();

// Runs `command` with the shell; its standard error goes to `err`.
int shell(const std::string& command, std::string* err = nullptr);
// Runs `command` with the shell, its output discarded; whether it exited 0.
bool quiet_shell(const std::string& command);

// Text with CR LF line ends, `size` bytes, different for each seed.
std::string dos_text(int seed, std::size_t size);
std::string without_cr_before_lf(const std::string& s);

// The temporary file of the current directory, made and locked as a live
// run holds it, holding `content`.
class HeldTempFile {
public:
    // Made in `directory`, the directory of the files it holds up.
    explicit HeldTempFile(const std::string& content = "held", const std::string& directory = ".");
    ~HeldTempFile() { release(); }
    HeldTempFile(const HeldTempFile&) = delete;
    HeldTempFile& operator=(const HeldTempFile&) = delete;
    void release();
    bool still_there() const;
private:
    int fd = -1;
    unsigned long long inode = 0;
    std::string path;
    std::string content;
};

// Whether the process `pid` is waiting for a file lock, as /proc/locks
// shows it, or holds a live run's temporary file open, waiting for its
// lock; waits up to ten seconds for it to get there.
bool waits_for_lock(int pid);

// Real file systems on loop devices, each mounted for the test's span.
class LoopMounts : public ScratchDir {
protected:
    void TearDown() override;
    // Makes a file system of `type` in an image of `megabytes` and mounts
    // it on `where` (relative to the scratch directory); false, with `why`
    // set, where this machine cannot. `options` go to its mkfs.
    bool mount_image(const std::string& type, int megabytes, const std::string& where,
                     const std::string& options = "");
    // Unmounts `where` and mounts its image again.
    bool mount_again(const std::string& where);
    std::vector<std::string> mounts;
    std::string why;
};

// The names in the directory `path`, dot files left out, in byte order.
std::vector<std::string> names_in(const std::string& path);

// A FAT image mounted with fusefat on "fat" for the test's span, holding
// Sub/README.TXT and Sub/NOTES.TXT ("one\r\ntwo\r\n").
class FatMount : public ScratchDir {
protected:
    void SetUp() override;
    void TearDown() override;
    // Unmounts the image, once fusefat has let it go; mounts it (again).
    // Whether that worked.
    bool unmount();
    bool mount();
    bool mounted = false;
};

// One call of a trace that `strace -f -y` wrote: the thread that made it,
// its arguments split at the top level, its result as a number and as
// written (with -y, a descriptor's path follows it in angle brackets).
// A call that other threads' calls interrupted is put back together. A
// descriptor that a close gives up is free as soon as the close begins,
// and may be another file's before it ends.
struct TracedCall {
    long index = 0;         // its line (where it ended) in the trace, from 0
    long started = 0;       // the line where it began
    std::string thread;
    std::string name;
    std::vector<std::string> args;
    long result = -1;
    std::string returned;
    std::string arg(std::size_t i) const;   // "" past the last
};
std::vector<TracedCall> traced_calls(const std::string& trace);
// `calls` in the order they took effect: a close as it began, any other
// call as it ended.
std::vector<const TracedCall*> in_effect_order(const std::vector<TracedCall>& calls);
// An argument without its quotation marks.
std::string unquoted(const std::string& arg);
// The descriptor that an argument names, or -1 (AT_FDCWD, NULL).
int fd_argument(const std::string& arg);
// The path that -y gives in angle brackets after a descriptor, or "".
std::string descriptor_path(const std::string& arg);
#endif

#ifdef _WIN32
// The built linend.exe, started in `directory` (the current one where it
// is empty) with exactly this text after its name on its command line,
// quotation marks and all, and not yet waited for. The text is in UTF-8,
// and the program is started as a program of UTF-16 starts it.
struct StartedLinend {
    void* process = nullptr;    // its process handle
    std::string out_name;
    std::string err_name;
};
StartedLinend start_linend_command_line(const std::string& arguments, const std::string& directory = "");
// Waits for it to end.
RunResult finish_linend(StartedLinend& started);
// Both: runs it in the current directory.
RunResult run_linend_command_line(const std::string& arguments);
// The same with a command line in the ANSI code page, as a program that
// uses the ANSI calls starts it.
RunResult run_linend_ansi_command_line(const std::string& arguments);
// The same with a command line in UTF-16, which may hold what UTF-8 cannot.
RunResult run_linend_wide_command_line(const std::wstring& arguments);
#endif

// An argument vector whose strings carry flag bytes, as the start-up makes
// them; owns its storage.
class FlaggedArgs {
public:
    // Each argument may start with "\x01" or "\x02" to give it that flag byte.
    FlaggedArgs(std::initializer_list<std::string> args);
    explicit FlaggedArgs(const std::vector<std::string>& args);
    int argc = 0;
    char** argv = nullptr;
    char** original = nullptr;
    // The vector after an expansion, without flag bytes.
    static std::vector<std::string> strings(int argc, char** argv);
private:
    std::vector<std::string> storage;
    std::vector<char*> vector;
};

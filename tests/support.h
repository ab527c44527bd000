// Helpers shared by the tests: scratch directories, whole files, running
// the built program.
#pragma once

#include "platform/file_ops.h"

#include "conversion_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

std::string read_file(const std::string& path);

// Creates `name` afresh (removing any file of that name first) for reading
// and writing, as an open file handle of the platform layer; false on
// failure.
bool create_output_file(const std::string& name, FileHandle* handle);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);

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

#define SKIP_UNLESS_MOUNTED(m) \
    if (!(m).mounted()) GTEST_SKIP() << "skipped: needs a tmpfs mount, which needs root (" << (m).why() << ")"

// Real file systems on loop devices, each mounted for the test's span
// from an image in the scratch directory.
class LoopMounts : public ScratchDir {
protected:
    void TearDown() override;
    // Makes a file system of `type` in an image of `megabytes` and mounts
    // it on `where`; false, with `why` set, where this machine cannot.
    bool mount_image(const std::string& type, int megabytes, const std::string& where);
    std::vector<std::string> mounts;
    std::string why;
};
#endif

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built linend with `args` in the current directory.
RunResult run_linend(const std::vector<std::string>& args);

#ifndef _WIN32
// The built linend, started in the current directory and not yet waited for.
struct RunningLinend {
    int pid = -1;
    char out_name[64] = "";
    char err_name[64] = "";
};
RunningLinend start_linend(const std::vector<std::string>& args);
// Waits for it to end; a run ended by a signal has status 128 + the signal.
RunResult finish_linend(RunningLinend& run);
#endif

#ifdef _WIN32
// Runs the built linend.exe with exactly this text after its name on its
// command line, quotation marks and all.
RunResult run_linend_command_line(const std::string& arguments);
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

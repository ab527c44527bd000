/*
 * Gives tests their working ground: scratch directories, files of exact bytes, mounted file
 * systems, and runs of the built program with its output caught. A run is started with its
 * standard output and error sent to temporary files, and a finishing call waits for its end, reads
 * both files back and deletes them, so each start needs its finish. The fixtures make a scratch
 * directory current, which lets the other helpers take relative names, and undo their mounts
 * before that directory is removed. Further helpers watch a running process through /proc and turn
 * the text of a system call trace into records. Process and directory handling is written once for
 * Windows and once for POSIX systems.
 */
#include "support.h"

#include "convert/rewrite.h"
#include "platform/temp_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this; start_program copies its entries for the child.
extern char** environ;
#endif

#ifdef _WIN32
std::wstring wide_text(const std::string& text)
{
    // UTF-16 never needs more units than UTF-8 has bytes, so this size is enough; the string is
    // cut to the units written below.
    std::wstring wide(text.size(), L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                static_cast<int>(wide.size()));
    // Empty or unconvertible text makes the call return 0, which gives an empty string.
    wide.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return wide;
}

std::string utf8_text(const std::wstring& wide)
{
    // One UTF-16 unit takes at most three bytes in UTF-8. A surrogate pair takes four for its two
    // units, within the six kept for it.
    std::string text(3 * wide.size(), '\0');
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                                static_cast<int>(text.size()), nullptr, nullptr);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

std::filesystem::path native_path(const std::string& path)
{
    return std::filesystem::path(wide_text(path));
}

namespace {

// `path` opened as a stream of bytes, to read or to write afresh.
FILE* open_file(const std::string& path, bool write)
{
    // The "b" stops the Windows runtime from translating line ends, which would hide the very
    // bytes the tests compare.
    return _wfopen(wide_text(path).c_str(), write ? L"wb" : L"rb");
}

} // namespace
#else
std::filesystem::path native_path(const std::string& path)
{
    return std::filesystem::path(path);
}

namespace {

FILE* open_file(const std::string& path, bool write)
{
    return std::fopen(path.c_str(), write ? "wb" : "rb");
}

} // namespace
#endif

// A file that cannot be opened, for whatever reason, reads as the text "<missing>", so a
// comparison fails with a readable value and callers need no separate check.
std::string read_file(const std::string& path)
{
    std::string content;
    FILE* f = open_file(path, false);
    if (f == nullptr)
        return "<missing>";
    char buffer[65536];
    std::size_t n;
    // Reading until nothing more comes, without asking for a size first, also serves files under
    // /proc, which report a size of 0.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        content.append(buffer, n);
    std::fclose(f);
    return content;
}

// The assertions return from this function only: after a failure the calling test is marked failed
// but goes on.
void write_file(const std::string& path, const std::string& content)
{
    FILE* f = open_file(path, true);
    ASSERT_NE(f, nullptr) << path << ": " << std::strerror(errno);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    // Buffered bytes may reach the disk only here, so a full file system can first show in the
    // result of the close.
    ASSERT_EQ(std::fclose(f), 0);
}

bool exists(const std::string& path)
{
    std::error_code error;
    // The link itself is looked at and not its target, so a dangling link exists. An error other
    // than absence gives another type and also counts as existing.
    return std::filesystem::symlink_status(native_path(path), error).type() != std::filesystem::file_type::not_found;
}

#ifndef _WIN32
Error file_open_read(const char* name, FileHandle* handle)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, O_NOCTTY keeps a terminal
    // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of started
    // programs.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Error(errno);
    *handle = fd;
    return Error();
}
#endif

// Turns pairs of hex digits into bytes, with spaces allowed between pairs: "0d 0A41" gives the
// three bytes CR, LF and 'A'. std::stoi throws where a pair does not start with a hex number.
std::string hex_bytes(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return bytes;
}


#ifdef _WIN32

void ScratchDir::SetUp()
{
    namespace fs = std::filesystem;
    previous = fs::current_path().string();
    // Sets apart two fixtures made by one process within the same clock tick.
    static unsigned serial = 0;
    char name[64];
    std::snprintf(name, sizeof name, "linend-test-%lu-%llu-%u", GetCurrentProcessId(),
                  static_cast<unsigned long long>(GetTickCount64()), ++serial);
    fs::path path = fs::temp_directory_path() / name;
    // The call returns false where the directory is already there, so a test never starts in one
    // with old contents.
    ASSERT_TRUE(fs::create_directory(path));
    dir = path.string();
    fs::current_path(path);
}

void ScratchDir::TearDown()
{
    namespace fs = std::filesystem;
    // Windows does not remove a directory that is some process's current one, so the test steps
    // out first.
    fs::current_path(previous);
    std::error_code error;
    // In the long form, for paths of any length.
    const fs::path whole(L"\\\\?\\" + wide_text(dir));
    // Files marked read-only would withstand deletion, so their attributes are reset before the
    // tree is removed.
    for (auto& entry : fs::recursive_directory_iterator(whole, error))
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(whole, error);
}

namespace {

// One argument as the C runtime reads it back: quoted only where needed.
std::string command_line_argument(const std::string& argument)
{
    // An empty argument has to be quoted, as it would otherwise vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string q = "\"";
    // A quote inside gets a backslash: say "hi" becomes "say \"hi\"".
    for (char c : argument) {
        if (c == '"')
            q += '\\';
        q += c;
    }
    q += '"';
    return q;
}

HANDLE inheritable_file(const char* name)
{
    // The TRUE makes the handle inheritable; without it the child could not use it as its standard
    // output or error.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

namespace {

// The start of a process whose standard output and error are `out` and
// `err`.
template <typename Startup>
Startup startup_with(HANDLE out, HANDLE err)
{
    // STARTUPINFOA and STARTUPINFOW name these members alike, so one template fills both. The
    // fields not set here stay zero.
    Startup startup{};
    startup.cb = sizeof startup;
    // Without this flag the three handles below are ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    return startup;
}

// The arguments on a command line as a program gives them: in UTF-16, or
// in the ANSI code page, through the ANSI calls.
struct CommandLine {
    std::wstring utf16;
    std::string ansi;
    // Chooses which of the two strings is used; the other is not looked at.
    bool in_ansi = false;
};

StartedLinend start_with_command_line(const CommandLine& arguments, const std::string& directory)
{
    // Keeps the output files of several runs apart, as more than one may be under way before the
    // first is finished.
    static unsigned serial = 0;
    StartedLinend started;
    const std::string prefix = std::filesystem::temp_directory_path().string() + "\\linend-"
        + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    started.out_name = prefix + "-out.txt";
    started.err_name = prefix + "-err.txt";
    HANDLE out = inheritable_file(started.out_name.c_str());
    HANDLE err = inheritable_file(started.err_name.c_str());
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_NE(err, INVALID_HANDLE_VALUE);
    // The build gives the program's path as the build machine sees it.
    std::string program = LINEND_BINARY;
    // Wine shows the Unix root as drive Z:, so /build/linend becomes Z:\build\linend once the
    // slashes are turned.
    if (!program.empty() && program[0] == '/')
        program.insert(0, "Z:");
    for (char& c : program)
        if (c == '/')
            c = '\\';
    // Only the program's path is quoted here; the arguments are appended as they came, so a test
    // decides on their exact spelling.
    std::string line = command_line_argument(program);
    PROCESS_INFORMATION process{};
    if (arguments.in_ansi) {
        if (!arguments.ansi.empty())
            line += ' ' + arguments.ansi;
        STARTUPINFOA startup = startup_with<STARTUPINFOA>(out, err);
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   directory.empty() ? nullptr : directory.c_str(), &startup, &process))
            << line;
    } else {
        // CreateProcessW may write into the command line it is given, hence a string of its own
        // and not a constant.
        std::wstring wide_line = wide_text(line);
        if (!arguments.utf16.empty())
            wide_line += L' ' + arguments.utf16;
        STARTUPINFOW startup = startup_with<STARTUPINFOW>(out, err);
        std::wstring wide_directory = wide_text(directory);
        EXPECT_TRUE(CreateProcessW(nullptr, wide_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   directory.empty() ? nullptr : wide_directory.c_str(), &startup, &process))
            << utf8_text(wide_line);
    }
    // The child holds its own inherited copies. These must go, since the files were opened without
    // delete sharing and could not be deleted while a handle to them stayed open.
    CloseHandle(out);
    CloseHandle(err);
    if (process.hThread != nullptr)
        CloseHandle(process.hThread);
    // Where the process could not be created this is null, and finish_linend then skips the wait.
    started.process = process.hProcess;
    return started;
}

} // namespace

StartedLinend start_linend_command_line(const std::string& arguments, const std::string& directory)
{
    // The text is taken as UTF-8 and reaches the program in UTF-16.
    return start_with_command_line({wide_text(arguments), "", false}, directory);
}

// The outputs are read only after the process has ended, so they are complete. Each started run
// can be finished once, because its files are deleted here.
RunResult finish_linend(StartedLinend& started)
{
    RunResult result;
    if (started.process != nullptr) {
        WaitForSingleObject(started.process, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(started.process, &code);
        result.status = static_cast<int>(code);
        CloseHandle(started.process);
        // Marks the handle as closed, so that it is not waited on again.
        started.process = nullptr;
    }
    result.out = read_file(started.out_name);
    result.err = read_file(started.err_name);
    DeleteFileA(started.out_name.c_str());
    DeleteFileA(started.err_name.c_str());
    return result;
}

RunResult run_linend_command_line(const std::string& arguments)
{
    StartedLinend started = start_linend_command_line(arguments);
    return finish_linend(started);
}

RunResult run_linend_ansi_command_line(const std::string& arguments)
{
    // The bytes go to CreateProcessA unconverted, so the system reads them in the ANSI code page.
    StartedLinend started = start_with_command_line({L"", arguments, true}, "");
    return finish_linend(started);
}

RunResult run_linend_wide_command_line(const std::wstring& arguments)
{
    // UTF-16 is passed through unchanged, so even units that have no valid UTF-8 form can be
    // given.
    StartedLinend started = start_with_command_line({arguments, "", false}, "");
    return finish_linend(started);
}

RunResult run_linend(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args) {
        // A quoted empty argument is two characters long, so the line is empty only before the
        // first argument.
        if (!line.empty())
            line += ' ';
        line += command_line_argument(a);
    }
    return run_linend_command_line(line);
}

#else
namespace {

// Called by nftw for each entry; a result other than 0, as from a failed remove, ends the walk
// there.
int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    // Make read-only directories removable again.
    chmod(path, 0700);
    return remove(path);
}

} // namespace

void ScratchDir::SetUp()
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previous = cwd;
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset, which avoids making the directory in the
    // root.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/linend-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    ASSERT_EQ(chdir(dir.c_str()), 0);
}

void ScratchDir::TearDown()
{
    ASSERT_EQ(chdir(previous.c_str()), 0);
    // FTW_DEPTH visits a directory after its contents, when it is empty and can be removed.
    // FTW_PHYS does not follow links out of the tree, and FTW_MOUNT stays off other file systems
    // still mounted in it.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

TmpfsMount::TmpfsMount(const std::string& where, const std::string& options) : path(where)
{
    // A directory that is already there is accepted and mounted over.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        reason = std::strerror(errno);
        return;
    }
    if (mount("linend-test", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        reason = std::string("mount: ") + std::strerror(errno);
        return;
    }
    // Set only once the mount stands, since the destructor unmounts on the strength of it.
    ok = true;
}

TmpfsMount::~TmpfsMount()
{
    // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
    if (ok)
        umount2(path.c_str(), MNT_DETACH);
}

// Read-only is chosen by the start of the text alone: "ro,size=64k" sets MS_RDONLY, while options
// starting otherwise make the mount writable again.
bool TmpfsMount::remount(const std::string& options)
{
    unsigned long flags = MS_REMOUNT;
    if (options.find("ro") == 0)
        flags |= MS_RDONLY;
    return mount("linend-test", path.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

BindMount::BindMount(const std::string& from, const std::string& to, bool read_only) : where(to)
{
    // Unlike TmpfsMount, this refuses a target that already exists.
    if (mkdir(to.c_str(), 0755) != 0 || mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why = std::strerror(errno);
        return;
    }
    ok = true;
    // Linux ignores MS_RDONLY in the call that makes a bind mount, so it takes a second call that
    // remounts it.
    if (read_only && mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        why = std::string("read-only: ") + std::strerror(errno);
        // With `ok` false the destructor does nothing, so the writable mount just made is undone
        // here.
        ok = false;
        umount2(to.c_str(), MNT_DETACH);
    }
}

BindMount::~BindMount()
{
    if (ok)
        umount2(where.c_str(), MNT_DETACH);
}

RunningLinend start_linend(const std::vector<std::string>& args)
{
    return start_linend(args, {});
}

RunningLinend start_linend(const std::vector<std::string>& args, const std::vector<std::string>& environment)
{
    // The program's path comes first, as start_program takes its first string as both the program
    // and argv[0].
    std::vector<std::string> argv{LINEND_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_program(argv, environment);
}

// Returns without waiting. If the files or the process cannot be made, `run.pid` keeps its initial
// value, and callers recognise a started run by a pid above 0.
RunningLinend start_program(const std::vector<std::string>& args, const std::vector<std::string>& environment)
{
    RunningLinend run;
    std::snprintf(run.out_name, sizeof run.out_name, "/tmp/linend-out-XXXXXX");
    std::snprintf(run.err_name, sizeof run.err_name, "/tmp/linend-err-XXXXXX");
    int out_fd = mkstemp(run.out_name);
    int err_fd = mkstemp(run.err_name);
    if (out_fd < 0 || err_fd < 0)
        return run;
    std::vector<char*> argv;
    // The argument vector needs writable strings, and its pointers lead into these copies, which
    // therefore must not change until the spawn is done.
    std::vector<std::string> copies = args;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    // The test's environment, but for the variables given.
    std::vector<std::string> variables = environment;
    for (char** e = environ; *e != nullptr; ++e) {
        // The name ends at the first '=', or is the whole entry where there is none.
        std::string_view name(*e, std::strcspn(*e, "="));
        if (std::none_of(environment.begin(), environment.end(), [&](const std::string& given) {
                // Comparing the '=' as well keeps longer names apart: a given LANG=C replaces the
                // inherited LANG but leaves LANGUAGE in place.
                return given.compare(0, name.size() + 1, std::string(name) + "=") == 0;
            }))
            variables.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns an error number and searches PATH only for a name without a slash.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
        run.pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own duplicates, and the results are later read by name, so the parent
    // needs neither descriptor.
    close(out_fd);
    close(err_fd);
    return run;
}

RunResult finish_linend(RunningLinend& run)
{
    RunResult result;
    if (run.pid > 0) {
        int status = 0;
        // A signal handled by the test process can interrupt the wait, which is then simply taken
        // up again.
        while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A death by signal is given as shells give it: SIGKILL, signal 9, becomes 137.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The process is reaped and its number may be given to another, so it must not be waited
        // for or signalled again.
        run.pid = -1;
    }
    result.out = read_file(run.out_name);
    result.err = read_file(run.err_name);
    unlink(run.out_name);
    unlink(run.err_name);
    return result;
}

// Polls every 10 ms, or 100 ticks a second: with `seconds` at 2 a run still going at tick 200 is
// killed. False means it was killed; `result` is filled either way, then with status 137 and the
// output so far.
bool finish_linend_within(RunningLinend& run, int seconds, RunResult* result)
{
    bool ended = true;
    for (int tick = 0; run.pid > 0 && still_running(run.pid); ++tick) {
        if (tick == seconds * 100) {
            kill(run.pid, SIGKILL);
            ended = false;
            break;
        }
        usleep(10000);
    }
    *result = finish_linend(run);
    return ended;
}

// WNOWAIT leaves an ended child unreaped, so finish_linend can still collect its status. The
// process must be a child of this one; for another waitid fails and the answer is false.
bool still_running(int pid)
{
    // Zeroed first, because si_pid is what tells "nothing has ended yet" (0) from an ended child.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

RunResult run_linend(const std::vector<std::string>& args)
{
    RunningLinend run = start_linend(args);
    return finish_linend(run);
}

// Finds the AddressSanitizer library loaded into this very process by looking through its memory
// map. The result is empty where none is loaded as a shared library.
std::string sanitizer_runtime()
{
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return "";
    std::string found;
    char line[4096];
    while (found.empty() && std::fgets(line, sizeof line, maps) != nullptr) {
        std::string path = line;
        std::size_t slash = path.find('/');
        // Mappings without a file behind them have no path.
        if (slash == std::string::npos)
            continue;
        // Takes the text from the first slash up to the line end, without the newline.
        path = path.substr(slash, path.find_last_not_of('\n') + 1 - slash);
        std::string base = path.substr(path.rfind('/') + 1);
        if (base.rfind("libasan.so", 0) == 0 || base.rfind("libclang_rt.asan", 0) == 0)
            found = path;
    }
    std::fclose(maps);
    return found;
}

// The command's error output passes through shell.err in the current directory, which is removed
// again so that later directory listings do not show it. A shell that did not exit normally gives
// -1.
int shell(const std::string& command, std::string* err)
{
    int status = std::system((command + " 2>shell.err").c_str());
    if (err != nullptr)
        *err = read_file("shell.err");
    unlink("shell.err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool quiet_shell(const std::string& command)
{
    // The wait status is 0 only for a normal exit with code 0, so a signal or a failed start also
    // counts as false.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string dos_text(int seed, std::size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "file " + std::to_string(seed) + " line " + std::to_string(line) + "\r\n";
    text.resize(size);
    return text;
}

// Works out the expected conversion independently of the program. Only a CR directly before an LF
// goes: "a\r\r\nb\r" becomes "a\r\nb\r", keeping the first CR and the one at the end.
std::string without_cr_before_lf(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

HeldTempFile::HeldTempFile(const std::string& held, const std::string& directory)
    : path(directory + "/" + TEMP_FILE_NAME), content(held)
{
    // O_EXCL makes sure the file is this object's own. O_CLOEXEC matters for the lock: a started
    // program that inherited the descriptor would keep the lock alive after release().
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    // Lets still_there() tell this file from a later one with the same name and content.
    inode = st.st_ino;
}

void HeldTempFile::release()
{
    // Closing the descriptor gives up the flock, and the file itself stays. The -1 below makes a
    // second call harmless.
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool HeldTempFile::still_there() const
{
    struct stat now {};
    return lstat(path.c_str(), &now) == 0 && now.st_ino == inode && read_file(path) == content;
}

namespace {

// Whether the process `pid` has a file named like a temporary file open
// under that name: one that another run holds, which it waits for.
bool holds_temp_file_open(int pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    const std::string ending = std::string("/") + TEMP_FILE_NAME;
    while (struct dirent* e = readdir(d)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
        // readlink adds no terminating null, so the length comes from `n`; it is -1 for entries
        // that are not links, such as "." and "..". A file since deleted does not match, as its
        // link then ends in " (deleted)".
        if (n > static_cast<ssize_t>(ending.size())
            && std::string(target, static_cast<std::size_t>(n)).compare(n - ending.size(), ending.size(), ending) == 0)
            found = true;
    }
    closedir(d);
    return found;
}

} // namespace

// Waits up to 1000 rounds of 10 ms, about ten seconds, for the process to be held up by a lock,
// and returns false if that does not show.
bool waits_for_lock(int pid)
{
    // The spaces on both sides keep process 12 from being found in 123.
    std::string mark(" ");
    mark += std::to_string(pid);
    mark += ' ';
    for (int i = 0; i < 1000; ++i) {
        std::string locks = read_file("/proc/locks");
        // In /proc/locks a line with "->" is a request still waiting, and one without it is a lock
        // already held.
        for (std::size_t at = 0; (at = locks.find("->", at)) != std::string::npos; ++at) {
            std::size_t end = locks.find('\n', at);
            if (locks.substr(at, end - at).find(mark) != std::string::npos)
                return true;
        }
        if (holds_temp_file_open(pid))
            return true;
        usleep(10000);
    }
    return false;
}

void LoopMounts::TearDown()
{
    // The last mount goes first, so one made inside another is gone before the outer one. All must
    // be gone before the scratch directory is removed.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        quiet_shell("umount " + *it);
    ScratchDir::TearDown();
}

void AsRootAndNobody::SetUp()
{
    ScratchDir::SetUp();
    // A skip here returns from SetUp, and GoogleTest then leaves out the test body; classes built
    // on this one must check for it themselves.
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: acting as another user needs root";
    struct passwd* user = getpwnam("nobody");
    if (user == nullptr)
        GTEST_SKIP() << "skipped: no user nobody";
    // The record belongs to the C library and may be overwritten by the next lookup, so the
    // numbers are copied out.
    nobody = user->pw_uid;
    nogroup = user->pw_gid;
    // A user with number 0 passes permission checks, so tests of refused access would prove
    // nothing.
    if (nobody == 0)
        GTEST_SKIP() << "skipped: the user nobody is root here";
    // mkdtemp made the directory for its owner alone; other users must be able to enter it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

// `where` is relative to the scratch directory and names both the mount point and, with ".img"
// added, its image. On failure `why` holds the reason, for the test to report.
bool LoopMounts::mount_image(const std::string& type, int megabytes, const std::string& where,
                             const std::string& options)
{
    if (geteuid() != 0) {
        why = "mounting needs root";
        return false;
    }
    if (!quiet_shell("command -v mkfs." + type)) {
        why = "mkfs." + type + " is not installed";
        return false;
    }
    std::string image = where + ".img";
    // Each step needs the one before: an image of the full size, a file system in it, a directory,
    // then the mount.
    if (!quiet_shell("truncate -s " + std::to_string(megabytes) + "M " + image)
        || !quiet_shell("mkfs." + type + (type == "btrfs" ? " -q -f " : " -q ") + options + " " + image)
        || mkdir(where.c_str(), 0755) != 0
        || !quiet_shell("mount -o loop " + image + " " + where)) {
        why = "no " + type + " could be made and mounted on a loop device";
        return false;
    }
    // Recorded only after success and as an absolute path, so TearDown can unmount it from any
    // current directory.
    mounts.push_back(dir + "/" + where);
    return true;
}

// Unmounting writes everything out and drops the file system's state in memory, so what is read
// afterwards comes from the image. The entry in `mounts` stays right, as the path is the same.
bool LoopMounts::mount_again(const std::string& where)
{
    return quiet_shell("umount " + dir + "/" + where)
        && quiet_shell("mount -o loop " + dir + "/" + where + ".img " + dir + "/" + where);
}

void FatMount::SetUp()
{
    ScratchDir::SetUp();
    for (const char* tool : {"mkfs.vfat", "mmd", "mcopy", "fusefat", "fusermount"})
        if (!quiet_shell(std::string("command -v ") + tool))
            GTEST_SKIP() << "skipped: " << tool << " is not installed (dosfstools, mtools, fusefat)";
    write_file("line.txt", "one\r\ntwo\r\n");
    // The size is in blocks of 1024 bytes, so the image is 2 MiB; -C creates the file as well.
    ASSERT_TRUE(quiet_shell("mkfs.vfat -C fat.img 2048"));
    ASSERT_TRUE(quiet_shell("mmd -i fat.img ::Sub"));
    // The mtools write into the image directly and so must run before fusefat serves it; "::"
    // stands for the image given with -i.
    ASSERT_TRUE(quiet_shell("mcopy -i fat.img line.txt ::Sub/README.TXT"));
    ASSERT_TRUE(quiet_shell("mcopy -i fat.img line.txt ::Sub/NOTES.TXT"));
    ASSERT_EQ(mkdir("fat", 0755), 0);
    if (!mount())
        GTEST_SKIP() << "skipped: fusefat did not mount (FUSE needs /dev/fuse and root)";
}

void FatMount::TearDown()
{
    // TearDown also runs after a skipped SetUp; with nothing mounted this returns at once.
    unmount();
    ScratchDir::TearDown();
}

namespace {

// Whether a process has `image` on its command line: the fusefat that
// serves it, which may still be writing it out after its unmount.
bool image_served(const std::string& image)
{
    bool served = false;
    if (DIR* d = opendir("/proc")) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            // A process may end between the listing and this read; the "<missing>" that then comes
            // back matches no image.
            std::string command = read_file(std::string("/proc/") + e->d_name + "/cmdline");
            // Arguments are each ended by a null byte. As spaces these surround every argument but
            // the first, so the search below finds only a whole argument and not part of a longer
            // path.
            std::replace(command.begin(), command.end(), '\0', ' ');
            served = served || command.find(" " + image + " ") != std::string::npos;
        }
        closedir(d);
    }
    return served;
}

} // namespace

bool FatMount::mount()
{
    if (!quiet_shell("fusefat -o rw+ " + dir + "/fat.img " + dir + "/fat"))
        return false;
    // fusefat may go to the background before its mount fails.
    struct stat here {}, fat {};
    // A directory with a file system mounted on it has another device number than its parent.
    mounted = stat(dir.c_str(), &here) == 0 && stat((dir + "/fat").c_str(), &fat) == 0 && here.st_dev != fat.st_dev;
    return mounted;
}

bool FatMount::unmount()
{
    if (!mounted)
        return true;
    if (!quiet_shell("fusermount -u " + dir + "/fat"))
        return false;
    mounted = false;
    // Gives fusefat up to about ten seconds to finish with the image, so that it can be read or
    // mounted again.
    for (int i = 0; i < 1000 && image_served(dir + "/fat.img"); ++i)
        usleep(10000);
    return true;
}

#endif

FlaggedArgs::FlaggedArgs(std::initializer_list<std::string> args)
    : FlaggedArgs(std::vector<std::string>(args))
{
}

// Lays each argument out with one flag byte directly before its first character. A string that
// starts with \x01 or \x02 brings its own flag; others get a zero byte. From {"-d", "\x01a*"} the
// program sees "-d" with 0 before it and "a*" with 1 before it.
FlaggedArgs::FlaggedArgs(const std::vector<std::string>& args)
{
    storage.reserve(args.size() + 1);
    storage.push_back(std::string(1, '\0') + "linend");
    for (const std::string& a : args) {
        if (!a.empty() && (a[0] == '\x01' || a[0] == '\x02'))
            storage.push_back(a);
        else
            storage.push_back(std::string(1, '\0') + a);
    }
    // Pointers are taken only once `storage` is complete, since growing it could move the strings.
    // Each skips the flag byte, which stays readable at index -1.
    for (std::string& s : storage)
        vector.push_back(s.data() + 1);
    vector.push_back(nullptr);
    // Counts the program name but not the closing null pointer.
    argc = static_cast<int>(storage.size());
    argv = original = vector.data();
}

// Leaves out the program name and checks the closing null pointer, which code that rebuilds the
// vector has to keep.
std::vector<std::string> FlaggedArgs::strings(int argc, char** argv)
{
    std::vector<std::string> result;
    for (int i = 1; i < argc; ++i)
        result.push_back(argv[i]);
    EXPECT_EQ(argv[argc], nullptr) << "the vector ends in a null pointer";
    return result;
}


// Removes an old file of that name first and then insists on creating a new one, so the handle
// never leads to earlier contents. On failure `handle` is left unset.
bool create_output_file(const std::string& name, FileHandle* handle)
{
#ifdef _WIN32
    DeleteFileA(name.c_str());
    // A sharing mode of 0 keeps others from opening the file while this handle is open.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    *handle = reinterpret_cast<FileHandle>(h);
#else
    unlink(name.c_str());
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    *handle = fd;
#endif
    return true;
}

#ifndef _WIN32
// Names starting with a dot are left out, with "." and ".." among them. The rest is sorted, as
// readdir promises no order; a directory that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
#endif

#ifndef _WIN32
// The arguments of a traced call, split at the top level.
namespace {

// A comma counts only outside quotes and brackets, so 3</tmp/a,b>, "x, y", {p=1, q=2} gives three
// arguments.
std::vector<std::string> call_arguments(const std::string& text)
{
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            current += c;
            // The character after a backslash is taken along unseen, so an escaped quote does not
            // end the string.
            if (c == '\\' && i + 1 < text.size())
                current += text[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '[' || c == '{' || c == '(' || c == '<')
            ++depth;
        else if (c == ']' || c == '}' || c == ')' || c == '>')
            --depth;
        if (c == ',' && depth == 0) {
            args.push_back(current);
            current.clear();
            if (i + 1 < text.size() && text[i + 1] == ' ')
                ++i;
            continue;
        }
        current += c;
    }
    // The last argument has no comma after it; a call without arguments gives an empty list.
    if (!current.empty())
        args.push_back(current);
    return args;
}

} // namespace

// Takes off the outer quotes only: escapes inside stay as the trace wrote them, and an argument
// that is not quoted comes back unchanged.
std::string unquoted(const std::string& arg)
{
    if (arg.size() < 2 || arg.front() != '"')
        return arg;
    return arg.substr(1, arg.size() - 2);
}

// "3</tmp/a>" gives 3, since atoi stops at the bracket; an argument that does not start with a
// digit, such as AT_FDCWD, gives -1.
int fd_argument(const std::string& arg)
{
    return std::isdigit(static_cast<unsigned char>(arg.empty() ? ' ' : arg[0])) ? std::atoi(arg.c_str()) : -1;
}

// "3</tmp/a>" gives "/tmp/a". The last '>' is taken, so a path that contains one stays whole;
// without brackets the result is empty.
std::string descriptor_path(const std::string& arg)
{
    std::size_t open = arg.find('<');
    std::size_t close = arg.rfind('>');
    return open == std::string::npos || close == std::string::npos || close < open
        ? std::string()
        : arg.substr(open + 1, close - open - 1);
}

std::vector<TracedCall> traced_calls(const std::string& trace)
{
    std::vector<TracedCall> calls;
    std::map<std::string, std::pair<std::string, long>> pending;    // a thread's unfinished call, its line
    std::istringstream lines(trace);
    std::string line;
    // Lines that yield no call are counted too, so an index is always a place in the trace.
    for (long index = 0; std::getline(lines, line); ++index) {
        std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string pid = line.substr(0, space);
        std::string rest = line.substr(line.find_first_not_of(' ', space));
        const std::string unfinished = " <unfinished ...>";
        if (rest.size() > unfinished.size() && rest.compare(rest.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            pending[pid] = {rest.substr(0, rest.size() - unfinished.size()), index};
            continue;
        }
        long started = index;
        if (rest.rfind("<... ", 0) == 0) {
            std::size_t resumed = rest.find(" resumed>");
            if (resumed == std::string::npos)
                continue;
            // Both names refer into the map, so they are used up before the entry is erased.
            auto& [start, at] = pending[pid];
            rest = start + rest.substr(resumed + 9);
            started = at;
            pending.erase(pid);
        }
        // NAME(ARGUMENTS) = RESULT, the result aligned with spaces.
        std::size_t open_paren = rest.find('(');
        // The last " = " is the one before the result, as the arguments may contain others.
        std::size_t equals = rest.rfind(" = ");
        std::size_t close_paren = rest.find_last_not_of(' ', equals);
        // Lines of another form, such as those for signals and exits, are passed over here.
        if (open_paren == std::string::npos || equals == std::string::npos || close_paren == std::string::npos
            || close_paren <= open_paren || rest[close_paren] != ')')
            continue;
        TracedCall call;
        call.index = index;
        call.started = started;
        call.thread = pid;
        call.name = rest.substr(0, open_paren);
        call.args = call_arguments(rest.substr(open_paren + 1, close_paren - open_paren - 1));
        // Only the leading decimal number is read: "-1 ENOENT (...)" gives -1, and an address such
        // as 0x7f00 gives 0. The whole text is kept in `returned`.
        call.result = std::strtol(rest.c_str() + equals + 3, nullptr, 10);
        call.returned = rest.substr(equals + 3);
        calls.push_back(std::move(call));
    }
    return calls;
}

// Orders a close by its start and other calls by their return. A close can free its number before
// its return is traced: started at 3 and returned at 7, it must come before another thread's open
// that returned the same number at 5. The pointers lead into `calls`, which has to outlive them.
std::vector<const TracedCall*> in_effect_order(const std::vector<TracedCall>& calls)
{
    std::vector<const TracedCall*> order;
    for (const TracedCall& call : calls)
        order.push_back(&call);
    auto effect = [](const TracedCall* call) { return call->name == "close" ? call->started : call->index; };
    std::stable_sort(order.begin(), order.end(),
                     [&](const TracedCall* a, const TracedCall* b) { return effect(a) < effect(b); });
    return order;
}

// An index past the end gives an empty string, so callers can test arguments without checking
// their number.
std::string TracedCall::arg(std::size_t i) const
{
    return i < args.size() ? args[i] : std::string();
}
#endif

// Converts the names in one run, or with `alone` in a run for each. The separate outputs are
// joined in the order of the names and the highest status is kept, so 0, 2, 0 gives 2.
RunResult run_linend_over(const std::string& option, const std::vector<std::string>& names, bool alone)
{
    if (!alone) {
        std::vector<std::string> args{option};
        args.insert(args.end(), names.begin(), names.end());
        return run_linend(args);
    }
    RunResult all;
    all.status = 0;
    for (const std::string& name : names) {
        RunResult r = run_linend({option, name});
        all.err += r.err;
        all.out += r.out;
        all.status = std::max(all.status, r.status);
    }
    return all;
}

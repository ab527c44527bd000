// linend where users keep line endings in order: the hooks for pre-commit
// and the examples of the README's section "Hooks, git and CI", run as
// they are written there, in scratch git repositories, with the built
// program installed on the PATH or, for pre-commit, built by the hook from
// a copy of these sources.
#include "support.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace std::string_literals;
using Files = std::vector<std::pair<std::string, std::string>>;

const std::string SOURCE_DIR = LINEND_SOURCE_DIR;
const char README_SECTION[] = "## Hooks, git and CI";

// The text files of a project and the bytes each has, with one name that
// begins with a hyphen and one with a blank, a quote and a wildcard.
const Files TEXT_FILES = {
    {"dos.txt", "a\r\nb\r\n"},
    {"mixed.txt", "a\nb\r\nc\n"},
    {"unix.txt", "a\nb\n"},
    {"-dash.txt", "d\r\n"},
    {"sub dir/it's *.txt", "x\r\ny\r\n"},
};
// What each becomes with Unix (LF) and with DOS (CR LF) endings.
const Files LF_FILES = {
    {"dos.txt", "a\nb\n"},
    {"mixed.txt", "a\nb\nc\n"},
    {"unix.txt", "a\nb\n"},
    {"-dash.txt", "d\n"},
    {"sub dir/it's *.txt", "x\ny\n"},
};
const Files CRLF_FILES = {
    {"dos.txt", "a\r\nb\r\n"},
    {"mixed.txt", "a\r\nb\r\nc\r\n"},
    {"unix.txt", "a\r\nb\r\n"},
    {"-dash.txt", "d\r\n"},
    {"sub dir/it's *.txt", "x\r\ny\r\n"},
};
// Binary files with CR and LF bytes, which no hook or example converts:
// one that is known by its name, one by its bytes.
const Files BINARY_FILES = {
    {"image.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\r\n"s},
    {"blob", "\0\r\n\0\r\n\x01\x02"s},
};

std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Outcome {
    int status = -1;
    std::string output;     // standard output and error together
};

// Runs `command` with sh in `directory`, with `environment` ("NAME=value"
// each) exported first; its output goes by a file in the current
// directory.
Outcome run_in(const std::string& directory, const std::string& command,
               const std::vector<std::string>& environment = {})
{
    std::string exports;
    for (const std::string& e : environment)
        exports += "export " + e.substr(0, e.find('=')) + "=" + quoted(e.substr(e.find('=') + 1)) + "; ";
    const std::string log = (std::filesystem::current_path() / "run.log").string();
    int status = std::system(("cd " + quoted(directory) + " && { " + exports + command + "\n} >" + quoted(log)
                              + " 2>&1 </dev/null")
                                 .c_str());
    Outcome outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.output = read_file(log);
    unlink(log.c_str());
    return outcome;
}

void make_files(const std::string& directory, const Files& files)
{
    for (const auto& [name, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(directory + "/" + name).parent_path());
        write_file(directory + "/" + name, content);
    }
}

// Whether every file of `files` in `directory` holds what the list says.
void expect_files(const std::string& directory, const Files& files, const std::string& when)
{
    for (const auto& [name, content] : files)
        EXPECT_EQ(read_file(directory + "/" + name), content) << name << ", " << when;
}

// The code blocks of the README's section on hooks, each as
// "language\ntext".
std::vector<std::string> readme_blocks()
{
    std::ifstream in(SOURCE_DIR + "/README.md");
    std::vector<std::string> blocks;
    std::string line;
    bool inside = false;
    bool in_block = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            inside = line == README_SECTION;
        else if (inside && line.rfind("```", 0) == 0) {
            if (in_block)
                in_block = false;
            else {
                in_block = true;
                blocks.push_back(line.substr(3) + "\n");
            }
        } else if (inside && in_block)
            blocks.back() += line + "\n";
    }
    return blocks;
}

// The one block of the section in `language` whose text holds `mark`,
// without its language; "" where there is not exactly one.
std::string readme_block(const std::string& language, const std::string& mark)
{
    std::string found;
    int count = 0;
    for (const std::string& block : readme_blocks()) {
        std::size_t end = block.find('\n');
        if (block.substr(0, end) == language && block.find(mark, end) != std::string::npos) {
            found = block.substr(end + 1);
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << "blocks of " << language << " with \"" << mark << "\" in the README's section "
                        << README_SECTION;
    return count == 1 ? found : "";
}

// A scratch directory with a `bin` directory whose `linend` is the built
// program, as an installed one is on the PATH; each run of it is noted
// in `linend-runs`.
class Hooks : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        ASSERT_EQ(mkdir("bin", 0755), 0);
        ASSERT_EQ(mkdir("home", 0755), 0);
        write_file("bin/linend", "#!/bin/sh\necho \"$@\" >>" + quoted(dir + "/linend-runs") + "\nexec "
                                     + quoted(LINEND_BINARY) + " \"$@\"\n");
        ASSERT_EQ(chmod("bin/linend", 0755), 0);
        const char* path = std::getenv("PATH");
        system_path = path != nullptr ? path : "/usr/bin:/bin";
    }
    // The environment of a user's shell: HOME of its own, so that no
    // configuration of this machine's user reaches git or pre-commit, and
    // the installed linend first on the PATH where `installed`.
    std::vector<std::string> environment(bool installed) const
    {
        return {"HOME=" + dir + "/home", "GIT_CONFIG_NOSYSTEM=1", "PRE_COMMIT_HOME=" + dir + "/cache",
                "PATH=" + (installed ? dir + "/bin:" : std::string()) + system_path};
    }
    // A git repository `name` of the scratch directory with the text and
    // binary files, committed where `committed`, else only made.
    std::string project(const std::string& name, const Files& text, bool committed)
    {
        const std::string where = dir + "/" + name;
        std::filesystem::create_directories(where);
        Outcome made = run_in(where, "git init -q && git config user.name User && git config user.email "
                                     "user@example.org && git config commit.gpgsign false",
                              environment(true));
        EXPECT_EQ(made.status, 0) << made.output;
        make_files(where, text);
        make_files(where, BINARY_FILES);
        if (committed) {
            Outcome commit = run_in(where, "git add -A && git commit -q -m files", environment(true));
            EXPECT_EQ(commit.status, 0) << commit.output;
        }
        return where;
    }
    std::string runs() const { return read_file(dir + "/linend-runs"); }
    std::string system_path;
};

TEST_F(Hooks, FindExamplesConvertTheFilesTheyName)
{
    for (const char* mark : {"-exec linend", "-print0 | xargs -0 -r linend"}) {
        SCOPED_TRACE(mark);
        const std::string example = readme_block("sh", mark);
        ASSERT_NE(example, "");
        const std::string where = project(std::string("find") + (mark[0] == '-' ? "-exec" : "-xargs"), TEXT_FILES,
                                          false);
        Outcome run = run_in(where, example, environment(true));
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "");
        expect_files(where, LF_FILES, "after the example");
        expect_files(where, BINARY_FILES, "after the example");
        EXPECT_NE(runs(), "") << "the installed linend ran";
        run = run_in(where, example, environment(true));
        EXPECT_EQ(run.status, 0) << run.output;
        expect_files(where, LF_FILES, "after a second run");
    }
}

TEST_F(Hooks, CiStepFailsWhereAFileWasChangedAndPassesWhereNone)
{
    const std::string step = readme_block("sh", "git diff --exit-code");
    ASSERT_NE(step, "");
    struct Case {
        const char* what;
        const Files& committed;
        int status;
    };
    const Case cases[] = {
        {"with DOS endings committed", TEXT_FILES, 1},
        {"with Unix endings committed", LF_FILES, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string where = project(c.status == 0 ? "ci-clean" : "ci-dos", c.committed, true);
        Outcome run = run_in(where, step, environment(true));
        EXPECT_EQ(run.status, c.status) << run.output;
        if (c.status != 0)
            EXPECT_NE(run.output.find("diff --git a/dos.txt b/dos.txt"), std::string::npos) << run.output;
        else
            EXPECT_EQ(run.output, "");
        expect_files(where, LF_FILES, "after the step");
        expect_files(where, BINARY_FILES, "after the step");
    }
}

TEST_F(Hooks, GitHookStopsTheCommitItChangedAndPassesTheNext)
{
    const std::string hook = readme_block("sh", "#!/bin/sh");
    ASSERT_NE(hook, "");
    const std::string where = project("git-hook", TEXT_FILES, false);
    write_file(where + "/.git/hooks/pre-commit", hook);
    ASSERT_EQ(chmod((where + "/.git/hooks/pre-commit").c_str(), 0755), 0);
    Outcome first = run_in(where, "git add -A && git commit -q -m first", environment(true));
    EXPECT_NE(first.status, 0) << "the commit goes on: " << first.output;
    EXPECT_NE(first.output.find("line endings converted"), std::string::npos) << first.output;
    EXPECT_EQ(run_in(where, "git rev-parse -q --verify HEAD", environment(true)).status, 1) << "nothing committed";
    expect_files(where, LF_FILES, "after the first commit");
    expect_files(where, BINARY_FILES, "after the first commit");
    Outcome second = run_in(where, "git add -A && git commit -q -m second && git status --porcelain",
                            environment(true));
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, "") << "committed whole";
    Outcome shown = run_in(where, "git show HEAD:dos.txt", environment(true));
    EXPECT_EQ(shown.output, "a\nb\n");
    expect_files(where, BINARY_FILES, "after the second commit");
}

bool has_pre_commit()
{
    return quiet_shell("pre-commit --version");
}

#define SKIP_UNLESS_PRE_COMMIT() \
    if (!has_pre_commit()) GTEST_SKIP() << "skipped: pre-commit is not installed (apt-get install pre-commit)"

// Whether the sources are a git checkout, of which the hooks' repository
// is made; why not, where they are not.
bool sources_are_a_checkout(std::string* why)
{
    Outcome listed = run_in(SOURCE_DIR, "git ls-files -z --cached --others --exclude-standard >/dev/null");
    *why = listed.output;
    return listed.status == 0;
}

#define SKIP_UNLESS_CHECKOUT()                                                                                   \
    if (std::string why; !sources_are_a_checkout(&why))                                                          \
    GTEST_SKIP() << "skipped: the sources are not a git checkout, of which the hooks' repository is made (" << why \
                 << ")"

// A repository of these sources as they are, in `where`, committed and
// tagged `tag`: the repository that a project's configuration names.
// False, with `why` set, where it cannot be made.
bool hook_repository(const std::string& where, const std::string& tag, std::string* why)
{
    std::filesystem::create_directories(where);
    Outcome copied = run_in(SOURCE_DIR, "git ls-files -z --cached --others --exclude-standard | tar --null "
                                        "--ignore-failed-read -T - -cf - | tar -xf - -C "
                                        + quoted(where));
    Outcome made = run_in(where, "git init -q && git add -A && git -c user.name=T -c user.email=t@example.org "
                                 "commit -q -m sources && git tag " + quoted(tag));
    *why = copied.output + made.output;
    return copied.status == 0 && made.status == 0;
}

TEST_F(Hooks, PreCommitConfigurationOfTheReadme)
{
    SKIP_UNLESS_PRE_COMMIT();
    SKIP_UNLESS_CHECKOUT();
    const std::string configuration = readme_block("yaml", "repos:");
    ASSERT_NE(configuration, "");
    std::size_t rev = configuration.find("rev: ");
    ASSERT_NE(rev, std::string::npos);
    const std::string tag = configuration.substr(rev + 5, configuration.find('\n', rev) - rev - 5);
    std::size_t repo = configuration.find("repo: ");
    const std::string path = configuration.substr(repo + 6, configuration.find('\n', repo) - repo - 6);
    std::string why;
    ASSERT_TRUE(hook_repository(dir + "/project/" + path, tag, &why)) << why;
    const std::string where = project("project", TEXT_FILES, false);
    write_file(where + "/.pre-commit-config.yaml", configuration);
    Outcome installed = run_in(where, "pre-commit install", environment(true));
    ASSERT_EQ(installed.status, 0) << installed.output;
    Outcome first = run_in(where, "git add -A && git commit -q -m first", environment(true));
    EXPECT_NE(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("files were modified by this hook"), std::string::npos) << first.output;
    expect_files(where, LF_FILES, "after the first commit");
    expect_files(where, BINARY_FILES, "after the first commit");
    Outcome second = run_in(where, "git add -A && git commit -q -m second", environment(true));
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("Passed"), std::string::npos) << second.output;
    EXPECT_NE(runs(), "") << "the installed linend ran";
}

// How a project takes a hook: with linend installed on the PATH, or with
// only CMake and a compiler, the hook building it.
struct HookRun {
    const char* hook;
    bool installed;
    const Files* after;
};

void PrintTo(const HookRun& run, std::ostream* out)
{
    *out << run.hook << (run.installed ? " with linend installed" : " building linend");
}

class PreCommit : public Hooks, public ::testing::WithParamInterface<HookRun> {};

TEST_P(PreCommit, EachHookFailsAndFixesOnTheFirstCommitAndPassesOnTheNext)
{
    SKIP_UNLESS_PRE_COMMIT();
    SKIP_UNLESS_CHECKOUT();
    const HookRun& run = GetParam();
    if (!run.installed && run_in(dir, "command -v linend", environment(false)).status == 0)
        GTEST_SKIP() << "skipped: a linend is installed on this machine's PATH, so the hook would not build one";
    std::string why;
    ASSERT_TRUE(hook_repository(dir + "/linend", "v1", &why)) << why;
    const std::string where = project("project", TEXT_FILES, false);
    write_file(where + "/.pre-commit-config.yaml", "repos:\n  - repo: " + dir + "/linend\n    rev: v1\n"
                                                   "    hooks:\n      - id: " + run.hook + "\n");
    Outcome installed = run_in(where, "pre-commit install", environment(run.installed));
    ASSERT_EQ(installed.status, 0) << installed.output;
    for (int commit = 1; commit <= 2; ++commit) {
        SCOPED_TRACE("commit " + std::to_string(commit));
        Outcome outcome = run_in(where, "git add -A && git commit -q -m commit", environment(run.installed));
        if (commit == 1) {
            EXPECT_NE(outcome.status, 0) << outcome.output;
            EXPECT_NE(outcome.output.find("files were modified by this hook"), std::string::npos) << outcome.output;
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.output;
            EXPECT_NE(outcome.output.find("Passed"), std::string::npos) << outcome.output;
        }
        expect_files(where, *run.after, "after the commit");
        expect_files(where, BINARY_FILES, "after the commit");
    }
    Outcome shown = run_in(where, "git show HEAD:mixed.txt", environment(true));
    EXPECT_EQ(shown.output, (*run.after)[1].second) << "as committed";
    Outcome built = run_in(dir, "ls cache/repo*/build/linend", environment(true));
    if (run.installed) {
        EXPECT_NE(runs(), "") << "the installed linend ran";
        EXPECT_NE(built.status, 0) << "nothing is built: " << built.output;
    } else {
        EXPECT_EQ(runs(), "<missing>") << "no installed linend ran";
        EXPECT_EQ(built.status, 0) << "the hook built linend in its repository: " << built.output;
    }
}

std::string hook_run_name(const ::testing::TestParamInfo<HookRun>& info)
{
    std::string name = info.param.hook;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name + (info.param.installed ? "_Installed" : "_Built");
}

INSTANTIATE_TEST_SUITE_P(Hooks, PreCommit,
                         ::testing::Values(HookRun{"linend-lf", true, &LF_FILES},
                                           HookRun{"linend-lf", false, &LF_FILES},
                                           HookRun{"linend-crlf", true, &CRLF_FILES},
                                           HookRun{"linend-crlf", false, &CRLF_FILES}),
                         hook_run_name);

} // namespace

// The order of a run over many files, in this process: its workers and
// the thread that puts files in place meet in this process's memory, where
// the thread sanitizer watches them. One run over a table of names, at
// every edge of a batch, against the same names converted one by one: the
// same reports, byte for byte, the same result and the same files.
#include "support.h"

#include "convert/rewrite.h"
#include "platform/temp_file.h"

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a name of the table is.
enum Kind {
    ToConvert,
    NothingToChange,
    Missing,
    Again,          // the name of the file before it once more
    HardLink,       // another name of the file before it
    TempName,       // a leftover temporary file named as a file, alone in its directory
    ADirectory,
    KINDS,
};

// Makes the files of `count` names in `top`, their kinds in turn from
// `pattern`, and gives the names.
std::vector<std::string> make_names(const std::string& top, std::size_t count, const std::vector<Kind>& pattern)
{
    std::vector<std::string> names;
    EXPECT_EQ(mkdir(top.c_str(), 0755), 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string dir = top + "/d" + std::to_string(i % 7);
        mkdir(dir.c_str(), 0755);
        const std::string name = dir + "/f" + std::to_string(i) + ".txt";
        switch (pattern[i % pattern.size()]) {
        case ToConvert:
            write_file(name, dos_text(static_cast<int>(i), 100 + i % 300));
            break;
        case NothingToChange:
            write_file(name, "unix\n");
            break;
        case Missing:
            break;
        case Again:
            if (!names.empty()) {
                names.push_back(names.back());
                continue;
            }
            break;
        case HardLink:
            if (!names.empty() && exists(names.back())) {
                EXPECT_EQ(link(names.back().c_str(), name.c_str()), 0);
                break;
            }
            write_file(name, dos_text(static_cast<int>(i), 50));
            break;
        case TempName: {
            // Beside other files of its directory, one run leaves them as
            // they were, where one run per name takes it for a leftover:
            // the two differ there by design (see pipeline_test.cpp).
            const std::string own = top + "/t" + std::to_string(i);
            EXPECT_EQ(mkdir(own.c_str(), 0755), 0);
            const std::string temp = own + "/" + TEMP_FILE_NAME;
            write_file(temp, "left by a killed run\r\n");
            names.push_back(temp);
            continue;
        }
        case ADirectory:
            EXPECT_EQ(mkdir(name.c_str(), 0755), 0);
            break;
        case KINDS:
            break;
        }
        names.push_back(name);
    }
    return names;
}

// The error stream of this process, sent to a file while it is held.
class CapturedErrors {
public:
    CapturedErrors()
    {
        std::fflush(stderr);
        saved = dup(2);
        int fd = open("errors.captured", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedErrors() { release(); }
    std::string release()
    {
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
            saved = -1;
        }
        std::string text = read_file("errors.captured");
        unlink("errors.captured");
        return text;
    }
private:
    int saved = -1;
};

std::map<std::string, std::string> contents(const std::vector<std::string>& names, const std::string& top)
{
    std::map<std::string, std::string> found;
    for (const std::string& name : names)
        found[name.substr(top.size())] = exists(name) ? read_file(name) : "(none)";
    return found;
}

struct OrderCase {
    const char* what;
    std::size_t count;
    std::vector<Kind> pattern;
};

class OneRunInOneProcess : public ScratchDir {};

TEST_F(OneRunInOneProcess, GivesWhatTheNamesOneByOneGive)
{
    const std::vector<Kind> mixed{ToConvert, Again, NothingToChange, ToConvert, HardLink, Missing, ToConvert,
                                  TempName, ADirectory, ToConvert};
    const OrderCase cases[] = {
        {"two files", 2, {ToConvert}},
        {"a file named twice at once", 3, {ToConvert, Again}},
        {"a batch less one", 255, mixed},
        {"a batch", 256, mixed},
        {"a batch and one", 257, mixed},
        {"the batches in flight, and one", 769, mixed},
        {"every file named twice", 600, {ToConvert, Again}},
        {"hard links across batches", 520, {ToConvert, HardLink, HardLink}},
    };
    int round = 0;
    for (const OrderCase& c : cases) {
        const std::string alone = "alone" + std::to_string(round);
        const std::string together = "together" + std::to_string(round);
        ++round;
        std::vector<std::string> names_alone = make_names(alone, c.count, c.pattern);
        std::vector<std::string> names = make_names(together, c.count, c.pattern);
        ASSERT_EQ(names.size(), names_alone.size());

        CapturedErrors one_by_one;
        bool all_alone = true;
        for (const std::string& name : names_alone)
            all_alone &= convert_file(name.c_str(), ConversionMode::DosToUnix);
        std::string reports_alone = one_by_one.release();

        std::vector<char*> argv;
        for (std::string& name : names)
            argv.push_back(name.data());
        CapturedErrors in_one_run;
        bool all = convert_files(argv.data(), static_cast<int>(argv.size()), ConversionMode::DosToUnix);
        std::string reports = in_one_run.release();

        // The same reports, but for the first part of each name.
        std::string expected = reports_alone;
        for (std::size_t at = 0; (at = expected.find(alone + "/", at)) != std::string::npos; at += together.size())
            expected.replace(at, alone.size(), together);
        EXPECT_EQ(all, all_alone) << c.what;
        EXPECT_EQ(reports, expected) << c.what;
        EXPECT_EQ(contents(names, together), contents(names_alone, alone)) << c.what;
    }
}

} // namespace

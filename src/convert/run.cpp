// What a run keeps beside the roads of its files.
#include "run.h"

#include "platform/console.h"
#include "platform/path.h"
#include "platform/report.h"
#include "platform/temp_file.h"

#include <string>

std::shared_ptr<Directory> new_directory()
{
    return std::shared_ptr<Directory>(new Directory, [](Directory* d) {
        directory_close(*d);
        delete d;
    });
}

bool is_given(const GivenTempNames& given, const Directory& directory)
{
    for (const DirectoryId& id : given)
        if (id.device == directory.device && id.inode == directory.inode)
            return true;
    return false;
}

Error find_given_temp_names(char* const* names, std::size_t count, GivenTempNames* given)
{
    return unless_out_of_memory([&] {
        std::string path;
        std::string base;
        for (std::size_t i = 0; i < count; ++i) {
            split_file_name(names[i], &path, &base);
            if (!may_be_temp_file_name(base.c_str()))
                continue;
            std::shared_ptr<Directory> directory = new_directory();
            if (directory_open(path, directory.get()).failed())
                continue;       // its file is reported in its turn
            // Only a regular file: nothing else is ever removed as a
            // leftover.
            FileStatus entry;
            if (is_temp_file_name(*directory, base.c_str())
                && file_entry_status(*directory, TEMP_FILE_NAME, &entry).ok() && entry.is_regular && !entry.is_link
                && !is_given(*given, *directory))
                given->push_back({directory->device, directory->inode});
        }
        return Error();
    });
}

void error_stream_note(ErrorStream& stream)
{
    stream.asked = true;
    stream.known = error_stream_status(&stream.status);
}

namespace {

// Reports the files of `touched` that lie in `directory`, or anywhere on
// its file system (`whole`), as `error` left their renames.
void report_unlasting(const Touched& touched, const Directory& directory, bool whole, Error error)
{
    for (const TouchedFile& file : touched.files)
        if (file.directory == &directory || (whole && file.directory->device == directory.device))
            report_file_error(file.name, error);
}

} // namespace

bool make_lasting(Touched& touched, bool whole)
{
    bool all = true;
    const auto& directories = touched.directories;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const Directory& directory = *directories[i];
        // A file system flushed whole once for all its directories.
        bool once = whole && directory.facts.flushes_by_batch;
        bool done = false;
        for (std::size_t j = 0; once && j < i && !done; ++j)
            done = directories[j]->facts.flushes_by_batch && directories[j]->device == directory.device;
        if (done)
            continue;
        Error error = directory_flush(directory, whole);
        if (error.failed())
            report_unlasting(touched, directory, once, error);
        all &= error.ok();
    }
    touched.directories.clear();
    touched.files.clear();
    return all;
}

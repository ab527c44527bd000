// What a run keeps beside the roads of its files, and the run that takes
// them one at a time.
#include "run.h"

#include "file_road.h"

#include "platform/console.h"
#include "platform/path.h"
#include "platform/report.h"
#include "platform/temp_file.h"

#include <algorithm>
#include <string>

namespace {

// Directories whose renames wait to be written out at the end of a run
// that goes one file at a time, at most.
constexpr std::size_t ONE_BY_ONE_TOUCHED = 4;

} // namespace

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
    stream.known = error_stream_status(&stream.status);
}

bool road_is_error_stream(const FileRoad& road, const ErrorStream& stream)
{
    return stream.known && road.original.inode != 0 && same_file(road.original, stream.status);
}

void error_stream_follow(ErrorStream& stream, const FileRoad& road)
{
    if (road.stage != Stage::InPlace || !road_is_error_stream(road, stream))
        return;
    // Where it cannot be, the reports go on into the file it replaced.
    if (error_stream_reopen(*road.directory, road.base.c_str(), road.temp.status).ok())
        error_stream_note(stream);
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

bool touch(Touched& touched, const FileRoad& road, std::size_t most)
{
    if (road.stage != Stage::InPlace)
        return true;
    bool made = true;
    const Directory* directory = nullptr;
    for (const auto& held : touched.directories)
        if (held == road.directory || held->path == road.directory->path)
            directory = held.get();
    if (directory == nullptr && touched.directories.size() >= most)
        made = make_lasting(touched, false);
    Error added = unless_out_of_memory([&] {
        if (directory == nullptr) {
            touched.directories.push_back(road.directory);
            directory = road.directory.get();
        }
        touched.files.push_back({directory, road.name});
        return Error();
    });
    if (added.ok())
        return made;
    // Written out at once where it cannot wait, with all before it.
    made = make_lasting(touched, false) && made;
    Error error = directory_flush(*road.directory, false);
    if (error.failed())
        report_file_error(road.name, error);
    return error.ok() && made;
}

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

void forget_flushed(Touched& touched, const std::vector<std::uint64_t>& devices)
{
    auto flushed = [&](const Directory& directory) {
        return std::find(devices.begin(), devices.end(), directory.device) != devices.end();
    };
    auto& files = touched.files;
    files.erase(std::remove_if(files.begin(), files.end(), [&](const TouchedFile& file) {
        return flushed(*file.directory);
    }), files.end());
    auto& directories = touched.directories;
    directories.erase(std::remove_if(directories.begin(), directories.end(), [&](const auto& directory) {
        return flushed(*directory);
    }), directories.end());
}

bool out_of_memory(char* const* names, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        report_file_error(names[i], Error(ENOMEM));
    return count == 0;
}

bool convert_one_by_one(char* const* names, std::size_t count, Carry& carry)
{
    bool all = true;
    Touched touched;
    FileRoad road;
    ErrorStream stream;
    error_stream_note(stream);
    for (std::size_t i = 0; i < count; ++i) {
        road_start(road, names[i]);
        road_carry(road, carry);
        road_settle(road, carry);
        error_stream_follow(stream, road);
        all &= road_report(road);
        // Few directories held open at once: a run that goes one file at a
        // time may have few open files to spare.
        all &= touch(touched, road, ONE_BY_ONE_TOUCHED);
    }
    road_release(road);
    carry.cache.reset();
    return make_lasting(touched, false) && all;
}

bool convert_alone(char* const* names, std::size_t count, ConversionMode mode, const GivenTempNames& given)
{
    Buffers buffers;
    if (!make_buffers(INPUT_BUFFER_SIZE, &buffers))
        return out_of_memory(names, count);
    DirectoryCache cache;
    Carry carry{mode, buffers, cache, given};
    return convert_one_by_one(names, count, carry);
}

bool convert_file(const char* name, ConversionMode mode)
{
    char* names[] = {const_cast<char*>(name)};
    return convert_alone(names, 1, mode, GivenTempNames());
}

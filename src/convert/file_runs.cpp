// What a run does with each road it settles, and the run that takes its
// files one at a time.
#include "file_runs.h"

#include "platform/console.h"
#include "platform/report.h"

#include <cerrno>

namespace {

// Directories whose renames wait to be written out at the end of a run
// that goes one file at a time, at most.
constexpr std::size_t ONE_BY_ONE_TOUCHED = 4;

} // namespace

bool road_is_error_stream(const FileRoad& road, const ErrorStream& stream)
{
    return stream.known && road.original.inode != 0 && same_file(road.original, stream.status);
}

void error_stream_follow(ErrorStream& stream, const FileRoad& road)
{
    if (road.stage != Stage::InPlace)
        return;
    // Asked at the first file put in place: the stream still writes to
    // the file it wrote to from the start, whatever took that file's name.
    if (!stream.asked)
        error_stream_note(stream);
    if (!road_is_error_stream(road, stream))
        return;
    // Where it cannot be, the reports go on into the file it replaced.
    if (error_stream_reopen(*road.directory, road.base.c_str(), road.temp.status).ok())
        error_stream_note(stream);
}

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
    // Made as each file needs them: a small file is read in a page.
    Buffers buffers;
    buffers.most_input = INPUT_BUFFER_SIZE;
    DirectoryCache cache;
    Carry carry{mode, buffers, cache, given};
    return convert_one_by_one(names, count, carry);
}

bool convert_file(const char* name, ConversionMode mode)
{
    char* names[] = {const_cast<char*>(name)};
    return convert_alone(names, 1, mode, GivenTempNames());
}

// The run over many files.
#include "file_road.h"

#include <memory>
#include <new>

bool convert_files(char* const* names, int count, ConversionMode mode)
{
    std::unique_ptr<Buffers> buffers(new (std::nothrow) Buffers);
    if (!buffers) {
        for (int i = 0; i < count; ++i) {
            set_last_error(ENOMEM);
            report_file_error(names[i]);
        }
        return count == 0;
    }
    bool all = true;
    DirectoryCache cache;
    const Turn alone;
    FileRoad road;
    for (int i = 0; i < count; ++i) {
        road_start(road, names[i]);
        road_open(road, alone, cache);
        if (road.stage == Stage::Opened)
            road_convert(road, mode, *buffers, alone, cache);
        if (road.stage == Stage::Converted)
            road_flush(road);
        if (road.stage == Stage::Flushed)
            road_put_in_place(road);
        all &= road_report(road);
    }
    return all;
}

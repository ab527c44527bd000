// What a run does with each road it settles, and the run that takes its
// files one at a time.
#pragma once

#include "file_road.h"
#include "run.h"

#include <cstddef>

// Whether the record's file, as it was read, is the error stream's.
bool road_is_error_stream(const FileRoad& road, const ErrorStream& stream);
// Where the settled record put the error stream's file in place, the
// stream writes to the new file from here on.
void error_stream_follow(ErrorStream& stream, const FileRoad& road);

// Adds a file put in place, and its directory. At most `most` directories
// are held open: where there are more, those before are written out at
// once (make_lasting). Whether that could be.
bool touch(Touched& touched, const FileRoad& road, std::size_t most = static_cast<std::size_t>(-1));

// Where memory runs short before the first file: each is reported so.
// Whether there were none.
bool out_of_memory(char* const* names, std::size_t count);
// The files `names[0, count)` one at a time, in this thread, with
// `carry`'s buffers; or (convert_alone) with buffers of its own. Whether
// all were converted.
bool convert_one_by_one(char* const* names, std::size_t count, Carry& carry);
bool convert_alone(char* const* names, std::size_t count, ConversionMode mode, const GivenTempNames& given);

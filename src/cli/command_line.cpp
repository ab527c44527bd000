// The entry point's logic: the option, the usage text and the walk over the files.
#include "cli.h"

#include "platform/console.h"

#include <cstring>

namespace {

constexpr char USAGE_TEXT[] =
    "Program  linend  converts text files from DOS to UNIX etc.\n"
    "Usage:\n"
    "   linend option file(s)\n"
    "Options:\n"
    "   -u ... Unix (LF) to DOS (CRLF)\n"
    "   -d ... DOS (CRLF) to Unix (LF)\n"
    "   -m ... Macintosh (CR) to Unix (LF)\n"
    "   -M ... Macintosh (CR) to DOS (CRLF)\n"
    "   -U ... Unix (LF) to Macintosh (CR)\n"
    "   -c ... delete all CR\n"
    "   -l ... delete all LF\n"
    "Note: line feed LF=0x0A=10='\\n', carriage return CR=0x0D=13='\\r'\n";

} // namespace

void print_usage()
{
    write_error_stream(USAGE_TEXT, sizeof USAGE_TEXT - 1);
    exit_process(EXIT_USAGE);
}

ConversionMode parse_option(const char* argument)
{
    // Over three bytes: the hyphen, the letter and the end of the string.
    for (const OptionRow& row : OPTION_TABLE)
        if (std::strcmp(argument, row.option) == 0)
            return row.mode;
    print_usage();
}

int linend_main(int argc, char** argv)
{
    // Where a pattern's directory could not be read to its end, some of its
    // files were left as they were.
    bool searches_whole = expand_wildcards(argc, argv);
    if (argc <= 2)
        print_usage();
    ConversionMode mode = parse_option(argv[1]);
    bool converted = convert_files(argv + 2, argc - 2, mode);
    return searches_whole && converted ? EXIT_ALL_CONVERTED : EXIT_FILE_FAILED;
}

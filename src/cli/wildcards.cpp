// Wildcard file arguments.
#include "cli.h"

void expand_wildcards(int& argc, char**& argv)
{
    // The arguments stay as the start-up delivered them.
    (void)argc;
    (void)argv;
}

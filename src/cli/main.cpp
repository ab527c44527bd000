#include "cli.h"

#include "platform/code_page.h"
#include "platform/startup.h"

int main(int argc, char** argv)
{
    // First of all: the locale's tables are files too.
    open_standard_descriptors();
    if (!start_up(argc, argv))
        exit_out_of_memory();
    // The tables serve the expansion of patterns alone: a run over names
    // alone does without the locale.
    if (has_patterns(argc, argv)) {
        load_code_page();
        build_lower_case_map();
    }
    return linend_main(argc, argv);
}

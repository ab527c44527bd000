#include "cli.h"

#include "platform/code_page.h"
#include "platform/startup.h"

int main(int argc, char** argv)
{
    // First of all: the locale's tables are files too.
    open_standard_descriptors();
    start_up(argc, argv);
    // The tables serve the expansion of patterns, and on some systems the
    // split of every path: a run over names alone does without the locale.
    if (CODE_PAGE_SPLITS_PATHS || has_patterns(argc, argv)) {
        load_code_page();
        build_lower_case_map();
    }
    return linend_main(argc, argv);
}

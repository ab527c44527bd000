#include "cli.h"

#include "platform/code_page.h"
#include "platform/startup.h"

int main(int argc, char** argv)
{
    // First of all: the locale's tables are files too.
    open_standard_descriptors();
    load_code_page();
    build_lower_case_map();
    start_up(argc, argv);
    return linend_main(argc, argv);
}

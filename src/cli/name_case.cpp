// Letter case of generated names.
#include "cli.h"

void fold_name_case(char* name, char* path)
{
    (void)name;
    (void)path;
}

void reset_drive_case_cache()
{
}

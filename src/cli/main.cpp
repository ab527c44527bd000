#include "cli.h"

int main(int argc, char** argv)
{
    return linend_main(argc, argv);
}

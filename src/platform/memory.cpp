/*
 * Passes both requests straight to the C heap.
 */
#include "memory.h"

#include <cstdlib>

void* memory_allocate(std::size_t size)
{
    return std::malloc(size);
}

void* memory_resize(void* block, std::size_t size)
{
    // On exhaustion the old `block` stays valid.
    return std::realloc(block, size);
}

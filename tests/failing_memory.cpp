// An allocator for the tests that fails at one chosen call.
#include "failing_memory.h"

#include "platform/memory.h"

#include <cstdlib>

int memory_calls = 0;
int memory_fail_at = 0;

namespace {
bool fail_now()
{
    return ++memory_calls == memory_fail_at;
}
} // namespace

void* memory_allocate(std::size_t size)
{
    return fail_now() ? nullptr : std::malloc(size);
}

void* memory_resize(void* block, std::size_t size)
{
    return fail_now() ? nullptr : std::realloc(block, size);
}

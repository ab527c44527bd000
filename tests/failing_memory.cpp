// Allocators for the tests that fail at one chosen call. operator new is
// replaced as a whole, every form that new and delete pair up, so that a
// block is always released by the allocator that gave it.
#include "failing_memory.h"

#include "platform/memory.h"

#include <cstdlib>
#include <new>

FailingAllocator failing_memory;
FailingAllocator failing_new;

namespace {

bool fail_now(FailingAllocator& allocator)
{
    return ++allocator.calls == allocator.fail_at;
}

void* new_block(std::size_t size) noexcept
{
    if (fail_now(failing_new))
        return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

void* memory_allocate(std::size_t size)
{
    return fail_now(failing_memory) ? nullptr : std::malloc(size);
}

void* memory_resize(void* block, std::size_t size)
{
    return fail_now(failing_memory) ? nullptr : std::realloc(block, size);
}

void* operator new(std::size_t size)
{
    if (void* block = new_block(size))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return new_block(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return new_block(size);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

// Memory that reports exhaustion by a null result, never by an exception.
#pragma once

#include <cstddef>

void* memory_allocate(std::size_t size);

// Resizes `block`; a null `block` is allocated.
void* memory_resize(void* block, std::size_t size);

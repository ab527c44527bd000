// Allocators for the tests that fail at one chosen call: the program's own
// (memory_allocate and memory_resize) and operator new, which the standard
// containers use.
#pragma once

struct FailingAllocator {
    int calls = 0;      // calls so far
    int fail_at = 0;    // the call, counting from 1, that fails; 0: none
};

extern FailingAllocator failing_memory;
extern FailingAllocator failing_new;

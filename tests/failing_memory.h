#pragma once

// Calls to the allocator so far, and the one (counting from 1) that fails; 0: none.
extern int memory_calls;
extern int memory_fail_at;

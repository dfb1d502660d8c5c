// Counts every heap allocation the benchmark process makes: each operator
// new (every variant, in the program and in every shared library, the kit
// included) and each malloc, calloc, realloc and aligned allocation. The
// replacements live in AllocationCounter.cpp and forward to the C library's
// own allocator. Any thread may read the counts.
//
// Sanitizer builds bring allocators of their own; there the counter is left
// out and bench_counts_allocations() is false.
#pragma once

#include <cstdint>

// Calls of any operator new since the process started.
int64_t bench_new_count();
// Calls of malloc, calloc, realloc and the aligned allocation functions.
int64_t bench_malloc_count();
// Both together.
inline int64_t bench_allocation_count() {
	return bench_new_count() + bench_malloc_count();
}
// Whether this build counts at all.
bool bench_counts_allocations();

// Counting replacements of the process's allocation functions; see
// AllocationCounter.h. Any thread.
//
// The executable defines operator new and malloc itself, so the dynamic
// loader binds every library of the process (the kit, the C++ runtime, the
// C library's own internal calls) to these. They count and forward to the
// C library's allocator under its internal names, so that memory from any of
// them may be given back through any other. operator new goes straight to
// that allocator, so one new counts once.
#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

#ifdef VELMOR_BENCH_COUNT_ALLOCATIONS

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

// Plain globals with constant initialisation: ready before any constructor
// runs, and never destroyed.
constinit std::atomic<int64_t> sNewCount{0};
constinit std::atomic<int64_t> sMallocCount{0};

inline void count_new() {
	sNewCount.fetch_add(1, std::memory_order_relaxed);
}

inline void count_malloc() {
	sMallocCount.fetch_add(1, std::memory_order_relaxed);
}

void* allocate_new(size_t size, size_t alignment) {
	count_new();
	if (size == 0)
		size = 1;
	for (;;) {
		void* pointer = alignment <= alignof(std::max_align_t)
		                    ? __libc_malloc(size)
		                    : __libc_memalign(alignment, size);
		if (pointer != nullptr)
			return pointer;
		std::new_handler handler = std::get_new_handler();
		if (handler == nullptr)
			throw std::bad_alloc();
		handler();
	}
}

void* allocate_new_nothrow(size_t size, size_t alignment) noexcept {
	try {
		return allocate_new(size, alignment);
	} catch (...) {
		return nullptr;
	}
}

} // namespace

int64_t bench_new_count() {
	return sNewCount.load(std::memory_order_relaxed);
}

int64_t bench_malloc_count() {
	return sMallocCount.load(std::memory_order_relaxed);
}

bool bench_counts_allocations() {
	return true;
}

// The C allocation functions.

extern "C" void* malloc(size_t size) noexcept {
	count_malloc();
	return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) noexcept {
	count_malloc();
	return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, size_t size) noexcept {
	count_malloc();
	return __libc_realloc(pointer, size);
}

extern "C" void free(void* pointer) noexcept {
	__libc_free(pointer);
}

extern "C" void* memalign(size_t alignment, size_t size) noexcept {
	count_malloc();
	return __libc_memalign(alignment, size);
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) noexcept {
	count_malloc();
	return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, size_t alignment,
                              size_t size) noexcept {
	count_malloc();
	if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 ||
	    alignment == 0)
		return EINVAL;
	void* pointer = __libc_memalign(alignment, size);
	if (pointer == nullptr)
		return ENOMEM;
	*out = pointer;
	return 0;
}

extern "C" void* valloc(size_t size) noexcept {
	count_malloc();
	return __libc_valloc(size);
}

extern "C" void* pvalloc(size_t size) noexcept {
	count_malloc();
	return __libc_pvalloc(size);
}

// Every variant of operator new and delete.

void* operator new(size_t size) {
	return allocate_new(size, 0);
}

void* operator new[](size_t size) {
	return allocate_new(size, 0);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
	return allocate_new_nothrow(size, 0);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
	return allocate_new_nothrow(size, 0);
}

void* operator new(size_t size, std::align_val_t alignment) {
	return allocate_new(size, static_cast<size_t>(alignment));
}

void* operator new[](size_t size, std::align_val_t alignment) {
	return allocate_new(size, static_cast<size_t>(alignment));
}

void* operator new(size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
	return allocate_new_nothrow(size, static_cast<size_t>(alignment));
}

void* operator new[](size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
	return allocate_new_nothrow(size, static_cast<size_t>(alignment));
}

void operator delete(void* pointer) noexcept {
	__libc_free(pointer);
}

void operator delete[](void* pointer) noexcept {
	__libc_free(pointer);
}

void operator delete(void* pointer, size_t) noexcept {
	__libc_free(pointer);
}

void operator delete[](void* pointer, size_t) noexcept {
	__libc_free(pointer);
}

void operator delete(void* pointer, const std::nothrow_t&) noexcept {
	__libc_free(pointer);
}

void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
	__libc_free(pointer);
}

void operator delete(void* pointer, std::align_val_t) noexcept {
	__libc_free(pointer);
}

void operator delete[](void* pointer, std::align_val_t) noexcept {
	__libc_free(pointer);
}

void operator delete(void* pointer, size_t, std::align_val_t) noexcept {
	__libc_free(pointer);
}

void operator delete[](void* pointer, size_t, std::align_val_t) noexcept {
	__libc_free(pointer);
}

void operator delete(void* pointer, std::align_val_t,
                     const std::nothrow_t&) noexcept {
	__libc_free(pointer);
}

void operator delete[](void* pointer, std::align_val_t,
                       const std::nothrow_t&) noexcept {
	__libc_free(pointer);
}

#else

int64_t bench_new_count() {
	return 0;
}

int64_t bench_malloc_count() {
	return 0;
}

bool bench_counts_allocations() {
	return false;
}

#endif

// Replaces the allocator's entry points (the set glibc documents as replaceable) with wrappers
// that forward to glibc's own implementation and count for the thread that asked.
#define _GNU_SOURCE
#include "heap_accounting.h"

#include <errno.h>
#include <malloc.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* block);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

struct ThreadHeap {
  bool counting;
  long held;
  long peak;
};
// Zero-initialised, so its storage needs no constructor and is ready before main().
static __thread struct ThreadHeap thread_heap;

static void count_gained(void* block) {
  if (!block || !thread_heap.counting) return;
  thread_heap.held += (long)malloc_usable_size(block);
  if (thread_heap.held > thread_heap.peak) thread_heap.peak = thread_heap.held;
}

static void count_released(void* block) {
  if (!block || !thread_heap.counting) return;
  thread_heap.held -= (long)malloc_usable_size(block);
}

void tw_bench_heap_begin(void) {
  thread_heap.held = 0;
  thread_heap.peak = 0;
  thread_heap.counting = true;
}

long tw_bench_heap_end(void) {
  thread_heap.counting = false;
  return thread_heap.peak;
}

long tw_bench_heap_held(void) { return thread_heap.held; }

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  count_gained(block);
  return block;
}

void free(void* block) {
  count_released(block);
  __libc_free(block);
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  count_gained(block);
  return block;
}

void* realloc(void* block, size_t size) {
  const long before = block && thread_heap.counting ? (long)malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  if (moved || size == 0) {  // on failure the old block stays as it was
    thread_heap.held -= before;
    count_gained(moved);
  }
  return moved;
}

void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  count_gained(block);
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** result, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (!block) return ENOMEM;
  *result = block;
  return 0;
}

void* valloc(size_t size) {
  void* block = __libc_valloc(size);
  count_gained(block);
  return block;
}

void* pvalloc(size_t size) {
  void* block = __libc_pvalloc(size);
  count_gained(block);
  return block;
}

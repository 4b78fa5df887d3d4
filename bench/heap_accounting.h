// Heap accounting of one thread, for the peak-memory figure: malloc and its kin are replaced in
// tw_bench (heap_accounting.c) by wrappers around glibc's own allocator that, while the calling
// thread counts, add the usable size of every block it gets and subtract every block it frees.
//
//   tw_bench_heap_begin();
//   call();
//   long peak = tw_bench_heap_end();  // most bytes held at once above the level at begin
//
// Only the counting thread's own allocations count, so the VM's threads (compiler, collector) and
// the virtual device (another process) are not in the figure. A block that the thread frees but
// got before it began counting lowers the level; the calls measured here free only their own.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void tw_bench_heap_begin(void);
// The peak since tw_bench_heap_begin(), in bytes; counting stops.
long tw_bench_heap_end(void);
// Bytes still held from the blocks counted since tw_bench_heap_begin() (what the call kept).
long tw_bench_heap_held(void);

#ifdef __cplusplus
}
#endif

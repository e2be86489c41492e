// A counting global operator new for the benchmark binaries: the bytes live on the heap now, and
// the most that were live since the last reset, so a benchmark can tell what a parse needed at
// its peak beside what it kept.
#pragma once

namespace countingalloc {

// Counting costs a malloc_usable_size per call, which would tilt the timed runs; it is on only
// between Start and Stop, and the counts mean bytes allocated minus bytes freed in that window.
void Start();
void Stop();
long long Live();
long long Peak();

}  // namespace countingalloc

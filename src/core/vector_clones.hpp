// ZEL_VECTOR_CLONES before a hot loop's function: an AVX2 clone beside the baseline one, picked
// at load time, with the same operations in wider lanes. ThreadSanitizer instruments the
// resolver, which runs before its runtime exists, and Windows executables have no load-time
// resolver (ifunc): both keep the baseline alone (on Windows a demosaic half as fast again, which
// the PNG encoding it overlaps hides in a whole conversion).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
#define ZEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZEL_VECTOR_CLONES
#endif

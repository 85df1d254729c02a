// ZEL_VECTOR_CLONES before a hot loop's function: an AVX2 clone beside the baseline one, picked
// at load time, with the same operations in wider lanes. ThreadSanitizer instruments the
// resolver, which runs before its runtime exists: it keeps the baseline alone.
//
// Windows executables have no load-time resolver (ifunc). There a kernel whose body runs through
// ZEL_VECTOR_CALL gets both variants all the same, compiled from the one body, and its first
// call picks one by what the processor has; the function pointer is set once. Elsewhere
// ZEL_VECTOR_CALL is a plain call of the body, which the clones inline.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
#define ZEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZEL_VECTOR_CLONES
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(_WIN32)
namespace zel {

template <auto body, typename = decltype(body)>
struct vector_variants;

template <auto body, typename R, typename... A>
struct vector_variants<body, R (*)(A...)> {
    __attribute__((target("avx2"))) static R avx2(A... args) { return body(args...); }
    static R baseline(A... args) { return body(args...); }
    static R call(A... args) {
        static R (*const chosen)(A...) = __builtin_cpu_supports("avx2") ? avx2 : baseline;
        return chosen(args...);
    }
};

}  // namespace zel
#define ZEL_VECTOR_CALL(body, ...) ::zel::vector_variants<&body>::call(__VA_ARGS__)
#else
#define ZEL_VECTOR_CALL(body, ...) body(__VA_ARGS__)
#endif

// Kernels written in AVX2 intrinsics (the CIELab one with FMA too), each a function of its own
// beside the compiler's loop of the same code and chosen at run time where the processor has the
// instructions, which the baseline x86-64 has not. Elsewhere the compiler's loops serve.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZEL_AVX2_KERNELS 1
#define ZEL_AVX2_TARGET __attribute__((target("avx2")))
namespace zel {

// Asked once.
inline bool machine_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace zel
#else
#define ZEL_AVX2_KERNELS 0
#define ZEL_AVX2_TARGET
#endif

// The AVX-512 kernel's own code for one word, compiled a second time
// for the tests: stat_binade::avx512_word_trace (grid/stat_chunk_binade.h). The
// library's copy of the kernel is compiled without it, so that the tests
// see the kernel's intermediate values without changing its machine code.
// Where the kernel exists: elsewhere the file defines the library's
// fallback, and nothing here.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARNIMOC_WORD_TRACE 1
#include "grid/stat_chunk_avx512.cpp"  // NOLINT(bugprone-suspicious-include)
#endif

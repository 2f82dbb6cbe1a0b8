#ifndef VARNIMOC_TOOL_EXIT_STATUS_H_
#define VARNIMOC_TOOL_EXIT_STATUS_H_

#include <algorithm>
#include <cstdint>

// How the process ends. A run that completes returns exit_ok from main; every
// other exit the tool makes itself goes through fail or fail_quietly below
// (exit_status.cpp). What each status means to a user, and the ends that are
// the C++ run-time's or the system's: the table of exit statuses in
// README.md ("Exit statuses") and doc/design.md ("Two folders, one
// direction"). Scripts rely on these numbers.
enum exit_status : int {
  exit_ok = 0,           // the run completed
  exit_no_grid = 1,      // empty answer at the prompt after a failed open
  exit_seek_failed = 2,  // the grid could not be reopened or positioned for the write-back
  exit_short_write = 3,  // the statistics block was not written whole
};

// A cell read failure exits with the failing cell's row (README.md, "Exit
// statuses"), capped where an exit status has 8 bits, which would wrap row
// 256 to 0; Windows keeps all 32 bits.
#ifdef _WIN32
constexpr std::int32_t max_exit_status = INT32_MAX;
#else
constexpr std::int32_t max_exit_status = 255;
#endif

constexpr int read_failure_status(std::int32_t row) { return std::min(row, max_exit_status); }

// Prints a fixed message to standard output and ends the process with
// `status`; pending output is delivered first.
[[noreturn]] void fail(int status, const char* format, ...)  // NOLINT(cert-dcl50-cpp)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Ends the process with `status` and no message of its own, for a failure
// whose last output already said it (the prompt that got an empty answer).
[[noreturn]] void fail_quietly(exit_status status);

#endif  // VARNIMOC_TOOL_EXIT_STATUS_H_

#ifndef VARNIMOC_TOOL_EXIT_STATUS_H_
#define VARNIMOC_TOOL_EXIT_STATUS_H_

#include <algorithm>
#include <cstdint>

// How the process ends. A run that completes returns exit_ok from main; every
// other exit the tool makes itself goes through fail or fail_quietly below
// (exit_status.cpp). Two ends are the C++ run-time's or the system's, with no
// status of their own: an uncaught exception (std::bad_alloc) ends in
// std::terminate and abort (SIGABRT; status 3 on Windows), and on Linux a
// write to a closed pipe ends the process by SIGPIPE (doc/design.md). Scripts
// rely on these numbers.
enum exit_status : int {
  exit_ok = 0,           // the run completed
  exit_no_grid = 1,      // empty answer at the prompt after a failed open
  exit_seek_failed = 2,  // the grid could not be reopened or positioned for the write-back
  exit_short_write = 3,  // the statistics block was not written whole
};

// A cell read failure exits with the failing cell's row, counted from 1, so
// rows 1 to 3 give the same statuses as the three causes above; only the
// message tells them apart. An exit status of 8 bits would wrap row 256 to 0,
// a failure reported as success, so there rows above 255 exit with 255.
// Windows keeps all 32 bits.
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

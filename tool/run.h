#ifndef VARNIMOC_TOOL_RUN_H_
#define VARNIMOC_TOOL_RUN_H_

// One run of the tool, from the command line "varnimoc <grid> [full]" to the
// report on standard output. Returns 0; every failure ends the process from
// within, with its own exit status (see exit_status.h).
int run(int argc, char** argv);

#endif  // VARNIMOC_TOOL_RUN_H_

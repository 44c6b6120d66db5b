#ifndef KORVANE_API_PROCESS_HOOKS_H
#define KORVANE_API_PROCESS_HOOKS_H

// The one header below the api that the platform layer includes: the platform's library
// entry points (posix/library_entry.cpp, win32/dll_main.cpp) are where the system calls in,
// and they hand the load and unload of the library up to the api here.

namespace korvane::api {

// Called by the platform's library entry point when the library is loaded into a process.
void ProcessAttach();
// Called when the library is unloaded. process_terminating is true when the whole process
// is ending (its other threads are already gone), false for an unload while it runs on.
void ProcessDetach(bool process_terminating);

}  // namespace korvane::api

#endif

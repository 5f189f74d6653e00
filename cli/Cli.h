#pragma once

#include <thread>

namespace paydesk::cli {

// The whole program: parses the command line, runs the chosen command, returns the exit status.
int RunCli(int argc, char** argv);

// libcurl and the twenty libraries it brings take longer to load than anything else a call
// needs. When the first word of the line that names a command names one that calls the gateway,
// this starts loading them on a thread of their own, to be called before anything else. A word
// that only looks like such a command costs a load that goes unused; the first transfer loads
// them in any case. Threads started while they load wait for the load (glibc sets up a new
// thread's storage under the loader's lock). It does not wait for the loading thread to run: the
// new thread goes to the idle processor, and a creator that slept until then took a millisecond
// more to wake.
std::jthread StartLoadingLibcurl(int argc, const char* const* argv);

}  // namespace paydesk::cli

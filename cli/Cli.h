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
// thread's storage under the loader's lock). It returns once the loading thread runs: a new
// thread is queued on its creator's processor, and may wait there for milliseconds while the
// creator is busy and the other processor idles.
std::jthread StartLoadingLibcurl(int argc, const char* const* argv);

}  // namespace paydesk::cli

#pragma once

namespace paydesk::cli {

// The whole program: parses the command line, runs the chosen command, returns the exit status.
int RunCli(int argc, char** argv);

}  // namespace paydesk::cli

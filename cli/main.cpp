// paydesk-cli: the payment client from a terminal or a script.

#include "cli/Cli.h"

int main(int argc, char** argv) { return paydesk::cli::RunCli(argc, argv); }

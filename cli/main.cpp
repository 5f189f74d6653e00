// paydesk-cli: the payment client from a terminal or a script.

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include <string_view>
#include <thread>
#include <utility>

#include "cli/Cli.h"
#include "journal/Courier.h"

namespace {

// The loading of libcurl, from the program's first initialiser to main, which takes it over.
std::jthread& EarlyLibcurlLoading() {
  static std::jthread loading;
  return loading;
}

// Starts libcurl's loading before the program's other initialisers, whose 1.5 ms (the option
// validators that every file with the command-line parser constructs) it then runs beside.
// glibc hands initialisers the program's arguments.
__attribute__((constructor(101))) void StartLoadingLibcurlFirst(int argc, char** argv, char**) {
  EarlyLibcurlLoading() = paydesk::cli::StartLoadingLibcurl(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Started by a command that records into a journal server (see journal/Courier.h), in the
  // background; not a command of the user's.
  if (argc == 3 && std::string_view(argv[1]) == "--journal-courier") {
    return paydesk::journal::RunCourier(argv[2]);
  }
  int status = 0;
  {
    const std::jthread libcurlLoading = std::move(EarlyLibcurlLoading());
    // The process ends with the command: OpenSSL need not free its tables on the way out. It is
    // set up whole here, configuration included, before the threads that need it start.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr);
    status = paydesk::cli::RunCli(argc, argv);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return status;  // the sanitizers report at exit
#else
  // Everything of the command's is closed and its output flushed here. What exit would do next
  // is the clean-up of some forty libraries once libcurl is loaded, freeing what the kernel
  // frees anyway: half a millisecond of a call's command line.
  std::fflush(nullptr);
  std::_Exit(status);
#endif
}

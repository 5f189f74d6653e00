// paydesk-cli: the payment client from a terminal or a script.

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "cli/Cli.h"

int main(int argc, char** argv) {
  // The process ends with the command: OpenSSL need not free its tables on the way out. It is
  // set up whole here, configuration included, before other threads start and need it.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return paydesk::cli::RunCli(argc, argv);
}

// paydesk-cli: the payment client from a terminal or a script.

#include <openssl/crypto.h>

#include "cli/Cli.h"

int main(int argc, char** argv) {
  // The process ends with the command: OpenSSL need not free its tables on the way out.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return paydesk::cli::RunCli(argc, argv);
}

// libpq is loaded at the first call, not at start, and the calls reach it with their values.
// Connections themselves are tested with the journal on a real server.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "pq_loader/PqLoader.h"

namespace {

bool LibpqLoaded() {
  void* library = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  dlclose(library);  // only the reference just taken
  return true;
}

TEST(PqLoader, LoadsLibpqAtTheFirstCallAndPassesValuesOn) {
  ASSERT_FALSE(LibpqLoaded()) << "libpq was loaded at program start";
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse("postgresql://clerk@db.example/books", &error);
  EXPECT_TRUE(LibpqLoaded());
  ASSERT_NE(options, nullptr);
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> owned(options,
                                                                           &PQconninfoFree);
  std::string user, host, database;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string keyword = option->keyword;
    if (keyword == "user") user = option->val;
    if (keyword == "host") host = option->val;
    if (keyword == "dbname") database = option->val;
  }
  EXPECT_EQ(user, "clerk");
  EXPECT_EQ(host, "db.example");
  EXPECT_EQ(database, "books");
  EXPECT_EQ(paydesk::LoadLibpq(), "");

  // libpq's own refusal, and its message freed by libpq.
  EXPECT_EQ(PQconninfoParse("postgresql://[broken", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error), "");
  PQfreemem(error);

  // A missing connection, as libpq answers it.
  EXPECT_EQ(PQstatus(nullptr), CONNECTION_BAD);
}

}  // namespace

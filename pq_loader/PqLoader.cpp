// The libpq functions this program calls, each passing the call on to libpq, which is loaded at
// the first of them rather than at program start. libpq brings Kerberos, LDAP, SASL and GnuTLS
// with it, some twenty libraries whose loading and start-up code cost every program about ten
// milliseconds before its first line, though only a journal on a server ever needs them.
//
// The functions keep libpq's names and signatures, so the code that calls them is unchanged.

#include "pq_loader/PqLoader.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <optional>

#include <type_traits>
#include "modules/FindSymbol.h"

// Every function passed on: its result, name, parameters, and the names that pass them.
#define PAYDESK_LIBPQ_FUNCTIONS(X)                                                           \
  X(PGconn*, PQconnectdbParams,                                                              \
    (const char* const* keywords, const char* const* values, int expand_dbname),             \
    (keywords, values, expand_dbname))                                                       \
  X(ConnStatusType, PQstatus, (const PGconn* connection), (connection))                      \
  X(char*, PQerrorMessage, (const PGconn* connection), (connection))                         \
  X(void, PQfinish, (PGconn * connection), (connection))                                     \
  X(PGresult*, PQexec, (PGconn * connection, const char* query), (connection, query))        \
  X(PGresult*, PQprepare,                                                                    \
    (PGconn * connection, const char* name, const char* query, int count, const Oid* types), \
    (connection, name, query, count, types))                                                 \
  X(PGresult*, PQexecPrepared,                                                               \
    (PGconn * connection, const char* name, int count, const char* const* values,            \
     const int* lengths, const int* formats, int resultFormat),                              \
    (connection, name, count, values, lengths, formats, resultFormat))                       \
  X(int, PQsendQueryParams,                                                                  \
    (PGconn * connection, const char* query, int count, const Oid* types,                    \
     const char* const* values, const int* lengths, const int* formats, int resultFormat),   \
    (connection, query, count, types, values, lengths, formats, resultFormat))               \
  X(int, PQsendQueryPrepared,                                                                \
    (PGconn * connection, const char* name, int count, const char* const* values,            \
     const int* lengths, const int* formats, int resultFormat),                              \
    (connection, name, count, values, lengths, formats, resultFormat))                       \
  X(int, PQenterPipelineMode, (PGconn * connection), (connection))                           \
  X(int, PQexitPipelineMode, (PGconn * connection), (connection))                            \
  X(int, PQpipelineSync, (PGconn * connection), (connection))                                \
  X(int, PQsetSingleRowMode, (PGconn * connection), (connection))                            \
  X(PGresult*, PQgetResult, (PGconn * connection), (connection))                             \
  X(void, PQclear, (PGresult * result), (result))                                            \
  X(ExecStatusType, PQresultStatus, (const PGresult* result), (result))                      \
  X(char*, PQresultErrorField, (const PGresult* result, int field), (result, field))         \
  X(int, PQntuples, (const PGresult* result), (result))                                      \
  X(char*, PQgetvalue, (const PGresult* result, int row, int column), (result, row, column)) \
  X(int, PQgetlength, (const PGresult* result, int row, int column), (result, row, column))  \
  X(int, PQgetisnull, (const PGresult* result, int row, int column), (result, row, column))  \
  X(PGcancel*, PQgetCancel, (PGconn * connection), (connection))                             \
  X(int, PQcancel, (PGcancel * cancel, char* error, int size), (cancel, error, size))        \
  X(void, PQfreeCancel, (PGcancel * cancel), (cancel))                                       \
  X(PQconninfoOption*, PQconninfoParse, (const char* text, char** error), (text, error))     \
  X(void, PQconninfoFree, (PQconninfoOption * options), (options))                           \
  X(void, PQfreemem, (void* memory), (memory))

namespace {

// The soname of the libpq ABI that the headers describe.
constexpr const char* kLibpq = "libpq.so.5";
constexpr const char* kCannotLoad = "libpq (libpq.so.5) cannot be loaded";

struct Libpq {
#define PAYDESK_POINTER(result, name, parameters, arguments) result(*name) parameters;
  PAYDESK_LIBPQ_FUNCTIONS(PAYDESK_POINTER)
#undef PAYDESK_POINTER
};

// Nothing when libpq cannot be loaded or lacks a function. The library stays loaded for the
// life of the process, as a linked one would.
std::optional<Libpq> Load() {
  void* library = dlopen(kLibpq, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  Libpq functions{};
  bool complete = true;
#define PAYDESK_FIND(result, name, parameters, arguments) \
  complete = complete && paydesk::FindSymbol(library, #name, functions.name);
  PAYDESK_LIBPQ_FUNCTIONS(PAYDESK_FIND)
#undef PAYDESK_FIND
  if (!complete) return std::nullopt;
  return functions;
}

const Libpq* Pq() {
  // Loaded once, by whichever thread comes first; the others wait for it.
  static const std::optional<Libpq> loaded = Load();
  return loaded ? &*loaded : nullptr;
}

// What a function gives when libpq is not there, as libpq gives it for a missing connection or
// result: a null pointer, a bad status, nothing done.
template <typename Result>
Result Missing() {
  if constexpr (std::is_same_v<Result, ConnStatusType>) {
    return CONNECTION_BAD;
  } else if constexpr (std::is_same_v<Result, ExecStatusType>) {
    return PGRES_FATAL_ERROR;
  } else if constexpr (!std::is_void_v<Result>) {
    return Result{};
  }
}

}  // namespace

std::string paydesk::LoadLibpq() { return Pq() != nullptr ? std::string() : kCannotLoad; }

extern "C" {

#define PAYDESK_PASS_ON(result, name, parameters, arguments) \
  result name parameters {                                   \
    const Libpq* pq = Pq();                                  \
    if (pq == nullptr) return Missing<result>();             \
    return pq->name arguments;                               \
  }
PAYDESK_LIBPQ_FUNCTIONS(PAYDESK_PASS_ON)
#undef PAYDESK_PASS_ON

}  // extern "C"

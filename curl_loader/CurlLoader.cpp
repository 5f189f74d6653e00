// The libcurl functions this program calls, each passing the call on to libcurl, which is loaded
// at the first of them rather than at program start. libcurl brings some twenty libraries with
// it (TLS, Kerberos, LDAP, SSH, IDN); loading them all before the console's first paint cost
// more start-up time and memory than the whole window, and a program that never makes a
// transfer need not pay for them at all.
//
// The functions keep libcurl's names and signatures, so the code that calls them is unchanged.

#include "curl_loader/CurlLoader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <optional>

#include "modules/FindSymbol.h"

namespace {

// The soname of the libcurl ABI that the headers describe.
constexpr const char* kLibcurl = "libcurl.so.4";

using AnyFunction = void (*)();

struct Libcurl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  const char* (*share_strerror)(CURLSHcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Nothing when libcurl cannot be loaded; every function then fails as libcurl fails when it
// cannot start. The library stays loaded for the life of the process, as a linked one would.
std::optional<Libcurl> Load() {
  // Functions bound at their first call, as for a linked library: fewer lookups at load.
  void* library = dlopen(kLibcurl, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  Libcurl functions{};
  const bool complete =
      paydesk::FindSymbol(library, "curl_global_init", functions.global_init) &&
      paydesk::FindSymbol(library, "curl_easy_init", functions.easy_init) &&
      paydesk::FindSymbol(library, "curl_easy_cleanup", functions.easy_cleanup) &&
      paydesk::FindSymbol(library, "curl_easy_reset", functions.easy_reset) &&
      paydesk::FindSymbol(library, "curl_easy_perform", functions.easy_perform) &&
      paydesk::FindSymbol(library, "curl_easy_setopt", functions.easy_setopt) &&
      paydesk::FindSymbol(library, "curl_easy_getinfo", functions.easy_getinfo) &&
      paydesk::FindSymbol(library, "curl_easy_strerror", functions.easy_strerror) &&
      paydesk::FindSymbol(library, "curl_share_init", functions.share_init) &&
      paydesk::FindSymbol(library, "curl_share_cleanup", functions.share_cleanup) &&
      paydesk::FindSymbol(library, "curl_share_setopt", functions.share_setopt) &&
      paydesk::FindSymbol(library, "curl_share_strerror", functions.share_strerror) &&
      paydesk::FindSymbol(library, "curl_slist_append", functions.slist_append) &&
      paydesk::FindSymbol(library, "curl_slist_free_all", functions.slist_free_all);
  if (!complete) return std::nullopt;
  return functions;
}

const Libcurl* Curl() {
  // Loaded once, by whichever thread comes first; the others wait for it.
  static const std::optional<Libcurl> loaded = Load();
  return loaded ? &*loaded : nullptr;
}

// libcurl declares these functions with an enumeration as the last parameter before the
// values. clang warns that such a parameter could be promoted, which would make va_start
// undefined; these enumerations are int-sized, so promotion leaves them as they are.
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int) &&
              sizeof(CURLSHoption) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

}  // namespace

void paydesk::PreloadLibcurl() { Curl(); }

extern "C" {

CURLcode curl_global_init(long flags) {
  const Libcurl* curl = Curl();
  return curl != nullptr ? curl->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Libcurl* curl = Curl();
  return curl != nullptr ? curl->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  // A handle exists only if libcurl was loaded.
  if (handle != nullptr) Curl()->easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (handle != nullptr) Curl()->easy_reset(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  return handle != nullptr ? Curl()->easy_perform(handle) : CURLE_BAD_FUNCTION_ARGUMENT;
}

// libcurl reads an option's value as the type its number names; it is passed on as that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  const Libcurl* curl = Curl();
  va_list value;
  va_start(value, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl->easy_setopt(handle, option, va_arg(value, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl->easy_setopt(handle, option, va_arg(value, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl->easy_setopt(handle, option, va_arg(value, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl->easy_setopt(handle, option, va_arg(value, curl_off_t));
  } else {
    result = curl->easy_setopt(handle, option, va_arg(value, void*));
  }
  va_end(value);
  return result;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list place;
  va_start(place, info);
  const CURLcode result = Curl()->easy_getinfo(handle, info, va_arg(place, void*));
  va_end(place);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  const Libcurl* curl = Curl();
  return curl != nullptr ? curl->easy_strerror(code) : "libcurl (libcurl.so.4) cannot be loaded";
}

CURLSH* curl_share_init() {
  const Libcurl* curl = Curl();
  return curl != nullptr ? curl->share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return share != nullptr ? Curl()->share_cleanup(share) : CURLSHE_INVALID;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (share == nullptr) return CURLSHE_INVALID;
  const Libcurl* curl = Curl();
  va_list value;
  va_start(value, option);
  CURLSHcode result;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = curl->share_setopt(share, option, va_arg(value, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      result = curl->share_setopt(share, option, va_arg(value, AnyFunction));
      break;
    default:
      result = curl->share_setopt(share, option, va_arg(value, void*));
      break;
  }
  va_end(value);
  return result;
}

const char* curl_share_strerror(CURLSHcode code) {
  const Libcurl* curl = Curl();
  return curl != nullptr ? curl->share_strerror(code) : "libcurl (libcurl.so.4) cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Libcurl* curl = Curl();
  return curl != nullptr ? curl->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) Curl()->slist_free_all(list);
}

}  // extern "C"

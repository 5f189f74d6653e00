#include "keyring/Keyring.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <optional>

#include "modules/FindSymbol.h"

namespace paydesk::keyring {
namespace {

// The attributes a stored key is found by. Constant: libsecret takes the schema by pointer.
const SecretSchema kSchema = {
    "org.paydesk.ApiKey",
    SECRET_SCHEMA_NONE,
    {
        {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"mch_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// libsecret is loaded at the first use of the keyring, not at program start: it brings GIO,
// GObject and libgcrypt, whose loading cost every start of the console and of the command-line
// tool a few milliseconds, though most runs never read a key from the keyring.
constexpr const char* kLibsecret = "libsecret-1.so.0";

struct Libsecret {
  // The attributes follow as name and value pairs, ended by a null pointer.
  gboolean (*store)(const SecretSchema*, const gchar* collection, const gchar* label,
                    const gchar* password, GCancellable*, GError**, ...);
  gchar* (*lookup)(const SecretSchema*, GCancellable*, GError**, ...);
  gboolean (*clear)(const SecretSchema*, GCancellable*, GError**, ...);
  void (*free_password)(gchar*);
  void (*free_error)(GError*);  // GLib's, found through libsecret, which links it
};

std::optional<Libsecret> Load() {
  void* library = dlopen(kLibsecret, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  Libsecret functions{};
  const bool complete =
      paydesk::FindSymbol(library, "secret_password_store_sync", functions.store) &&
      paydesk::FindSymbol(library, "secret_password_lookup_sync", functions.lookup) &&
      paydesk::FindSymbol(library, "secret_password_clear_sync", functions.clear) &&
      paydesk::FindSymbol(library, "secret_password_free", functions.free_password) &&
      paydesk::FindSymbol(library, "g_error_free", functions.free_error);
  if (!complete) return std::nullopt;
  return functions;
}

// Loaded once, by whichever thread comes first; it stays loaded for the life of the process.
const Libsecret& Secret() {
  static const std::optional<Libsecret> loaded = Load();
  if (!loaded)
    throw Unavailable("the keyring cannot be used: libsecret (libsecret-1.so.0) cannot be loaded");
  return *loaded;
}

struct ErrorFree {
  void operator()(GError* error) const { Secret().free_error(error); }
};
using ErrorOwner = std::unique_ptr<GError, ErrorFree>;

// secret_password_free overwrites the memory before it frees it.
struct PasswordFree {
  void operator()(gchar* password) const { Secret().free_password(password); }
};
using PasswordOwner = std::unique_ptr<gchar, PasswordFree>;

// Receives a GError from a libsecret call and throws it as Unavailable.
class ErrorSlot {
 public:
  GError** Out() { return &raw_; }
  void ThrowIfSet(const char* what) {
    const ErrorOwner error(raw_);
    raw_ = nullptr;
    if (error) {
      throw Unavailable(std::string("the keyring could not ") + what + ": " + error->message);
    }
  }
  ~ErrorSlot() {
    if (raw_ != nullptr) Secret().free_error(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

}  // namespace

std::string ItemLabel(const KeyName& name) {
  return "paydesk API key, profile " + name.profile + ", merchant " + name.mch_id;
}

void StoreKey(const KeyName& name, const std::string& key) {
  ErrorSlot error;
  const gboolean stored = Secret().store(
      &kSchema, SECRET_COLLECTION_DEFAULT, ItemLabel(name).c_str(), key.c_str(), nullptr,
      error.Out(), "profile", name.profile.c_str(), "mch_id", name.mch_id.c_str(), nullptr);
  error.ThrowIfSet("store the key");
  if (!stored) throw Unavailable("the keyring did not store the key");
}

std::optional<std::string> LookupKey(const KeyName& name) {
  ErrorSlot error;
  const PasswordOwner password(Secret().lookup(&kSchema, nullptr, error.Out(), "profile",
                                               name.profile.c_str(), "mch_id", name.mch_id.c_str(),
                                               nullptr));
  error.ThrowIfSet("be read");
  if (!password) return std::nullopt;
  return std::string(password.get());
}

bool RemoveKey(const KeyName& name) {
  ErrorSlot error;
  const gboolean removed =
      Secret().clear(&kSchema, nullptr, error.Out(), "profile", name.profile.c_str(), "mch_id",
                     name.mch_id.c_str(), nullptr);
  error.ThrowIfSet("delete the key");
  return removed != FALSE;
}

}  // namespace paydesk::keyring

#include "keyring/Keyring.h"

#include <libsecret/secret.h>

#include <memory>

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

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorOwner = std::unique_ptr<GError, ErrorFree>;

// secret_password_free overwrites the memory before it frees it.
struct PasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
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
    if (raw_ != nullptr) g_error_free(raw_);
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
  const gboolean stored = secret_password_store_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, ItemLabel(name).c_str(), key.c_str(), nullptr,
      error.Out(), "profile", name.profile.c_str(), "mch_id", name.mch_id.c_str(), nullptr);
  error.ThrowIfSet("store the key");
  if (!stored) throw Unavailable("the keyring did not store the key");
}

std::optional<std::string> LookupKey(const KeyName& name) {
  ErrorSlot error;
  const PasswordOwner password(secret_password_lookup_sync(&kSchema, nullptr, error.Out(),
                                                           "profile", name.profile.c_str(),
                                                           "mch_id", name.mch_id.c_str(), nullptr));
  error.ThrowIfSet("be read");
  if (!password) return std::nullopt;
  return std::string(password.get());
}

bool RemoveKey(const KeyName& name) {
  ErrorSlot error;
  const gboolean removed =
      secret_password_clear_sync(&kSchema, nullptr, error.Out(), "profile", name.profile.c_str(),
                                 "mch_id", name.mch_id.c_str(), nullptr);
  error.ThrowIfSet("delete the key");
  return removed != FALSE;
}

}  // namespace paydesk::keyring

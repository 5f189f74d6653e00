#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// The merchant's API key in the desktop's keyring, through the Secret Service (GNOME Keyring,
// KWallet, KeePassXC). The key is stored under the profile's name and merchant number and is
// written nowhere else.
namespace paydesk::keyring {

// No Secret Service answered (no session bus, no keyring running, a locked keyring that could
// not be opened). The message is the service's reason; it never holds a key.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which stored key: a profile's name and its merchant number.
struct KeyName {
  std::string profile;
  std::string mch_id;
};

// Stores the key, replacing one stored under the same name. Throws Unavailable.
void StoreKey(const KeyName& name, const std::string& key);

// The stored key; nullopt when the keyring holds none under this name. Throws Unavailable.
std::optional<std::string> LookupKey(const KeyName& name);

// Deletes the stored key; false when there was none. Throws Unavailable.
bool RemoveKey(const KeyName& name);

// How the stored item is labelled in a keyring manager's window.
std::string ItemLabel(const KeyName& name);

}  // namespace paydesk::keyring

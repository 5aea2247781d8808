// The registry stand-in of REGISTRY and DEVELOP 33, 36, 37 (see
// docs/registry-store.md for the store's layout).
#pragma once
#include <string>

namespace kavro::commands {

// Splits "HKEY_xxx\key\path" ("/" taken as "\") into the root name and the
// key path; false when it does not begin with a root and a backslash.
bool SplitRegistryPath(const std::string& cp932, std::string* root, std::string* key);
// The store key of a value (UTF-8).
std::string RegistryStoreKey(const std::string& root, const std::string& key_cp932, const std::string& value_cp932);
// Reads a value (at most 1023 bytes); false when there is none. The
// performance and dynamic-data roots never hold anything.
bool RegistryRead(const std::string& root, const std::string& key, const std::string& value, std::string* data);
bool RegistryDeleteValue(const std::string& root, const std::string& key, const std::string& value);
// Deletes a key with its values, only when no key lies below it.
bool RegistryDeleteKey(const std::string& root, const std::string& key);

}  // namespace kavro::commands

// REGISTRY and the registry deletions of DEVELOP, on the platform's
// file-backed store. The seven root keys are namespaces of the user's store;
// an entry's key is ROOT "/" key path "\" value name (an empty value name is
// the key's default value), the key path with "\" separators.
#include "commands/registry.h"

#include "command_ids.h"
#include "commands/command_results.h"
#include "common/cp932.h"
#include "platform/platform.h"
#include "vm/command_contract.h"
#include "vm/variables.h"

namespace kavro::commands {

namespace {

constexpr const char* kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                  "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};

std::string Slashes(std::string s) {
  for (size_t i = 0; i < s.size(); i += Cp932CharLength(s, i))
    if (s[i] == '/') s[i] = '\\';
  return s;
}

// The key path without separators at its ends.
std::string TrimKey(std::string k) {
  while (!k.empty() && k.back() == '\\' && Cp932FindLast(k, '\\') == k.size() - 1) k.pop_back();
  while (!k.empty() && k.front() == '\\') k.erase(0, 1);
  return k;
}

bool Usable(const std::string& root) { return root != "HKEY_PERFORMANCE_DATA" && root != "HKEY_DYN_DATA"; }

std::string KeyPrefix(const std::string& root, const std::string& key_cp932) {
  return root + "/" + Cp932ToUtf8(TrimKey(key_cp932)) + "\\";
}

}  // namespace

bool SplitRegistryPath(const std::string& cp932, std::string* root, std::string* key) {
  std::string s = Slashes(cp932);
  for (const char* r : kRoots) {
    std::string prefix = std::string(r) + "\\";
    if (s.compare(0, prefix.size(), prefix) == 0) {
      *root = r;
      *key = s.substr(prefix.size());
      return true;
    }
  }
  return false;
}

std::string RegistryStoreKey(const std::string& root, const std::string& key_cp932, const std::string& value_cp932) {
  return KeyPrefix(root, key_cp932) + Cp932ToUtf8(value_cp932);
}

bool RegistryRead(const std::string& root, const std::string& key, const std::string& value, std::string* data) {
  if (!Usable(root)) return false;
  std::string d;
  if (!platform::StoreGet(RegistryStoreKey(root, key, value), &d)) return false;
  if (d.size() > 1023) d.resize(1023);  // the value buffer holds 1023 bytes and its terminator
  *data = d;
  return true;
}

bool RegistryDeleteValue(const std::string& root, const std::string& key, const std::string& value) {
  if (!Usable(root)) return false;
  return platform::StoreDelete(RegistryStoreKey(root, key, value));
}

bool RegistryDeleteKey(const std::string& root, const std::string& key) {
  if (!Usable(root) || TrimKey(Slashes(key)).empty()) return false;
  std::string prefix = KeyPrefix(root, Slashes(key));
  std::vector<std::string> entries = platform::StoreKeys(prefix);
  for (const std::string& e : entries)
    if (e.find('\\', prefix.size()) != std::string::npos) return false;  // a key below it
  if (entries.empty()) return false;
  for (const std::string& e : entries) platform::StoreDelete(e);
  return true;
}

int8_t Cmd_REGISTRY() {
  namespace a = arg::REGISTRY;
  if (vm::FetchCommandArgs(cmd::REGISTRY) != 0) return -1;
  if (!vm::ArgGiven(a::key)) return 0;
  std::string root, key;
  if (!SplitRegistryPath(std::string(vm::ArgText(a::key), vm::ArgTextLength(a::key)), &root, &key)) return 0;
  if (!vm::ArgGiven(a::var)) return 0;
  std::string value(vm::ArgText(a::value_name), vm::ArgTextLength(a::value_name));
  std::string data;
  vm::ArgVarRef out = vm::ArgRef(a::var);
  const vm::VariableRecord* r = vm::FindVariable(static_cast<uint32_t>(out.number));
  bool text = r && r->type == vm::kVarText;
  if (!RegistryRead(root, key, value, &data)) return (text ? StoreText(out, "") : StoreNumber(out, 0)) != 0 ? -1 : 0;
  if (text) return StoreText(out, data) != 0 ? -1 : 0;
  return 0;  // a number variable keeps its value
}

}  // namespace kavro::commands

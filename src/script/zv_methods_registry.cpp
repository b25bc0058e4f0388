/*
 * Registers script methods that read and write string and DWORD values in the registry the
 * publication provides. Scripts pass a root number, a key path, a value name and then either the
 * value to write or a default for reading. ChooseRoot turns the number into a root, fails on
 * unknown numbers, and gives no root for one accepted constant. With no root, reads return the
 * default and writes raise EIRCannotWriteValue. ReadValue and WriteValue hold the shared steps,
 * and both check the root before anything else.
 */
#include <optional>

#include "platform/os/registry/registry.h"
#include "script/zv_support.h"

namespace kestrune {

namespace {

using os::RegistryRoot;
using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

// Scripts name a root by a TRootKeys member (0 to 5) or by an HKEY_ constant. No root:
// HKEY_PERFORMANCE_DATA, which holds no keys here.
struct RootChoice {
  // Empty for a root that is accepted but holds no keys. An unknown number is different: it fails
  // in ChooseRoot.
  std::optional<RegistryRoot> root;
};

// Each root answers to two numbers, its TRootKeys index and its HKEY_ constant; for example, 2 and
// 0x80000001 both give kCurrentUser. Any other number, such as 6, ends the call through ZvFail.
RootChoice ChooseRoot(const Variant& value) {
  const int64_t number = value.ToInt64();
  switch (number) {
    case 0:
    case 0x80000000LL:
      return {RegistryRoot::kClassesRoot};
    case 1:
    case 0x80000005LL:
      return {RegistryRoot::kCurrentConfig};
    case 2:
    case 0x80000001LL:
      return {RegistryRoot::kCurrentUser};
    case 3:
    case 0x80000006LL:
      return {RegistryRoot::kDynData};
    case 4:
    case 0x80000002LL:
      return {RegistryRoot::kLocalMachine};
    case 5:
    case 0x80000003LL:
      return {RegistryRoot::kUsers};
    case 0x80000004LL:
      return {std::nullopt};
    default:
      ZvFail("Invalid registry root: " + std::to_string(number));
  }
}

os::Registry& RequireRegistry(std::string_view method) {
  os::Registry* registry = ZvRequirePublication(method).Registry();
  // The failure names the method, so the script sees which call found no registry.
  if (!registry) ZvFail(std::string(method) + ": no registry is available");
  return *registry;
}

// Registry paths use "\" below the root.
std::optional<os::RegistryValue> ReadValue(std::string_view method, const Args& args) {
  const RootChoice choice = ChooseRoot(args.at(0));
  const std::string key = ZvText(args, 1);
  const std::string ident = ZvText(args, 2);
  // With no root the registry is never requested, so the read gives the default even when no
  // registry exists.
  if (!choice.root) return std::nullopt;
  std::unique_ptr<os::RegistryKey> opened = RequireRegistry(method).OpenKey(*choice.root, key);
  // A key that cannot be opened reads as absent; reading never creates a key.
  if (!opened) return std::nullopt;
  return opened->ReadValue(ident);
}

void WriteValue(std::string_view method, const Args& args, const os::RegistryValue& value,
                const std::string& failure_message) {
  const RootChoice choice = ChooseRoot(args.at(0));
  const std::string key = ZvText(args, 1);
  const std::string ident = ZvText(args, 2);
  // The registry is required before the root is used, so a missing registry fails the write even
  // when the root holds no keys.
  os::Registry& registry = RequireRegistry(method);
  // CreateKey is used for both new and existing keys. No root leaves opened null, which raises
  // below.
  std::unique_ptr<os::RegistryKey> opened = choice.root ? registry.CreateKey(*choice.root, key) : nullptr;
  if (!opened || !opened->WriteValue(ident, value)) throw scripter::ScriptRaise("EIRCannotWriteValue", failure_message);
}

}  // namespace

void InstallZvRegistryMethods(scripter::Engine& engine) {
  ZvDefine(engine, "WriteRegStr", [](CallContext&, Args& args) {
    const std::string value = ZvText(args, 3);
    WriteValue(
        "WriteRegStr", args, os::RegistryValue::String(value),
        "Cannot install into registry. Key: " + ZvText(args, 1) + " Ident: " + ZvText(args, 2) + " Value " + value);
    return Variant();
  });
  ZvDefine(engine, "WriteRegDW", [](CallContext&, Args& args) {
    // The value is truncated to 32 bits: -1 becomes 0xFFFFFFFF, and 4294967296 becomes 0.
    const uint32_t value = static_cast<uint32_t>(args.at(3).ToInt64());
    WriteValue("WriteRegDW", args, os::RegistryValue::DWord(value), ZvText(args, 1));
    return Variant();
  });
  ZvDefine(engine, "ReadRegStr", [](CallContext&, Args& args) {
    const std::optional<os::RegistryValue> value = ReadValue("ReadRegStr", args);
    // A missing value, or one of another type, gives back the script's default from argument 3.
    if (!value || value->type != os::RegistryValue::Type::kString) return Variant(ZvText16(args, 3));
    return ZvResult(value->data);
  });
  ZvDefine(engine, "ReadRegDW", [](CallContext&, Args& args) {
    const std::optional<os::RegistryValue> value = ReadValue("ReadRegDW", args);
    if (!value || value->type != os::RegistryValue::Type::kDWord) return Variant(ZvInt(args, 3));
    // The stored DWORD is read as signed, so 0xFFFFFFFF comes back as -1.
    return Variant(static_cast<int32_t>(value->dword));
  });
}

}  // namespace kestrune

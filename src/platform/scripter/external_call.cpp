/*
 * Calls a native library function through libffi. The library is opened once per name and kept,
 * the symbol is found with dlsym, and each argument is converted from its Variant to a C value by
 * the parameter's declared type. The C result is turned back into a Variant by the result type.
 */
#include "platform/scripter/external_call.h"

#include <dlfcn.h>
#include <ffi.h>

#include <map>
#include <mutex>

#include "base/text.h"

namespace kestrune::scripter {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw ScriptRaise("EExternalError", message); }

// Libraries stay loaded for the life of the process: functions of them may be called again.
void* OpenLibrary(const std::string& name) {
  // The cache is shared by all engines and guarded by its own mutex; a failed open is not cached.
  static std::mutex mutex;
  static std::map<std::string, void*> handles;
  std::lock_guard lock(mutex);
  auto it = handles.find(name);
  if (it != handles.end()) return it->second;
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  // A bare name with no '/' and no ".so" is tried again as a shared-library file name, so "m"
  // becomes "libm.so".
  if (!handle && name.find('/') == std::string::npos && name.find(".so") == std::string::npos)
    handle = dlopen(("lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) Fail("External library not found: " + name);
  handles[name] = handle;
  return handle;
}

ffi_type* FfiTypeOf(const TypeRef& type, const std::string& what) {
  // A missing type counts as Variant, which has no C form and fails, so every parameter past this
  // call has a type, which the switch below relies on.
  const TypeKind kind = type ? type->kind : TypeKind::kVariant;
  switch (kind) {
    case TypeKind::kInteger:
    case TypeKind::kBoolean:
      return &ffi_type_sint32;
    case TypeKind::kCardinal:
      return &ffi_type_uint32;
    case TypeKind::kInt64:
      return &ffi_type_sint64;
    case TypeKind::kDouble:
      return &ffi_type_double;
    case TypeKind::kString:
    case TypeKind::kObject:
      return &ffi_type_pointer;
    default:
      Fail("Type of " + what + " cannot be passed to an external function");
  }
}

union CValue {
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  double d;
  void* p;
};

}  // namespace

Variant CallExternalFunction(const Routine& routine, std::vector<Variant>& args) {
  void* library = OpenLibrary(routine.external_library);
  void* function = dlsym(library, routine.external_name.c_str());
  if (!function) Fail("External function " + routine.external_name + " not found in " + routine.external_library);
  const size_t n = routine.params.size();
  std::vector<ffi_type*> types(n);
  std::vector<CValue> values(n);
  // texts keeps each string argument's UTF-8 copy alive, so the char pointer handed over stays
  // valid until ffi_call returns.
  std::vector<std::string> texts(n);
  std::vector<void*> pointers(n);
  for (size_t i = 0; i < n; ++i) {
    const Param& p = routine.params[i];
    if (p.by_reference()) Fail("var parameters cannot be passed to an external function");
    types[i] = FfiTypeOf(p.type, "parameter " + Utf16ToUtf8(p.name));
    const Variant& v = i < args.size() ? args[i] : p.default_value;
    switch (p.type->kind) {
      case TypeKind::kInteger:
        values[i].i32 = v.ToInt32();
        break;
      case TypeKind::kBoolean:
        values[i].i32 = v.ToBoolean() ? 1 : 0;
        break;
      case TypeKind::kCardinal:
        values[i].u32 = v.ToUInt32();
        break;
      case TypeKind::kInt64:
        values[i].i64 = v.ToInt64();
        break;
      case TypeKind::kDouble:
        values[i].d = v.ToDouble();
        break;
      case TypeKind::kString:
        texts[i] = v.ToUtf8();
        values[i].p = texts[i].data();
        break;
      default:
        // Reached only for object parameters: nil passes as a null pointer, and any real object
        // raises.
        if (v.ToObject()) Fail("Objects cannot be passed to an external function");
        values[i].p = nullptr;
    }
    pointers[i] = &values[i];
  }
  ffi_type* result_type = &ffi_type_void;
  if (routine.is_function) result_type = FfiTypeOf(routine.result_type, "the result");
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(n), result_type, types.data()) != FFI_OK)
    Fail("External call cannot be prepared: " + routine.external_name);
  // ffi returns small integers widened to a full register.
  union {
    ffi_arg word;
    CValue value;
  } result{};
  // result is zero-initialised and large enough for both the widened ffi_arg and any CValue
  // member.
  ffi_call(&cif, FFI_FN(function), &result, pointers.data());
  if (!routine.is_function) return Variant();
  switch (routine.result_type->kind) {
    case TypeKind::kInteger:
      // Integer, boolean and cardinal results are narrowed from the widened word; int64, double
      // and pointer results come from their own union members.
      return Variant(static_cast<int32_t>(result.word));
    case TypeKind::kBoolean:
      return Variant(static_cast<int32_t>(result.word) != 0);
    case TypeKind::kCardinal:
      return Variant(static_cast<uint32_t>(result.word));
    case TypeKind::kInt64:
      return Variant(result.value.i64);
    case TypeKind::kDouble:
      return Variant(result.value.d);
    case TypeKind::kString: {
      const char* text = static_cast<const char*>(result.value.p);
      return Variant(Utf8ToUtf16(text ? text : ""));
    }
    default:
      // An object result becomes a nil object; the returned pointer is not used.
      return Variant(ObjectRef());
  }
}

}  // namespace kestrune::scripter

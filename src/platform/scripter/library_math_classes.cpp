// The small parts of the "Math" library (Max, Min, Power, Floor, Ceil, Log10) and of the
// "Classes" library (TStringList) that scripts need first.
#include <algorithm>
#include <cmath>

#include "platform/scripter/engine.h"
#include "platform/scripter/names.h"

namespace kestrune::scripter {
namespace {

class StringListObject : public Object {
 public:
  using Object::Object;
  std::vector<std::u16string> items;
  bool sorted = false;

  size_t Checked(const Variant& index) const {
    const int64_t i = index.ToInt64();
    if (i < 0 || i >= static_cast<int64_t>(items.size()))
      throw ScriptRaise("EStringListError", "List index out of bounds (" + std::to_string(i) + ")");
    return static_cast<size_t>(i);
  }
};

const HostClass& StringListClass();

StringListObject& Self(const ObjectRef& self) {
  // Objects of the class are made here only, and all are string lists.
  if (self && self->host_class() == &StringListClass()) return static_cast<StringListObject&>(*self);
  auto* list = dynamic_cast<StringListObject*>(self.get());
  if (!list) throw ScriptRaise("EInvalidCast", "Invalid class typecast");
  return *list;
}

const HostClass& StringListClass() {
  static const HostClass* cls = [] {
    static HostClass c("TStringList", &TObjectClass());
    auto method = [&](const char* name, int min, int max, auto body, bool on_class = false) {
      HostMethod m;
      m.name = name;
      m.min_args = min;
      m.max_args = max;
      m.is_class_method = on_class;
      m.body = body;
      c.AddMethod(std::move(m));
    };
    method(
        "Create", 0, 0,
        [](CallContext&, const ObjectRef&, Args&) {
          return Variant(ObjectRef(std::make_shared<StringListObject>(&StringListClass())));
        },
        true);
    method("Add", 1, 1, [](CallContext&, const ObjectRef& self, Args& a) {
      auto& l = Self(self);
      std::u16string s = a[0].IsString() ? std::move(a[0].MutableString()) : a[0].ToString();
      if (l.sorted) {
        auto at = std::upper_bound(l.items.begin(), l.items.end(), s);
        const auto index = at - l.items.begin();
        l.items.insert(at, std::move(s));
        return Variant(static_cast<int32_t>(index));
      }
      l.items.push_back(std::move(s));
      return Variant(static_cast<int32_t>(l.items.size() - 1));
    });
    method("Insert", 2, 2, [](CallContext&, const ObjectRef& self, Args& a) {
      auto& l = Self(self);
      const int64_t i = a[0].ToInt64();
      if (i < 0 || i > static_cast<int64_t>(l.items.size()))
        throw ScriptRaise("EStringListError", "List index out of bounds (" + std::to_string(i) + ")");
      l.items.insert(l.items.begin() + i, a[1].ToString());
      return Variant();
    });
    method("Delete", 1, 1, [](CallContext&, const ObjectRef& self, Args& a) {
      auto& l = Self(self);
      l.items.erase(l.items.begin() + static_cast<long>(l.Checked(a[0])));
      return Variant();
    });
    method("Clear", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
      Self(self).items.clear();
      return Variant();
    });
    method("IndexOf", 1, 1, [](CallContext&, const ObjectRef& self, Args& a) {
      auto& l = Self(self);
      const std::u16string s = a[0].ToString();
      for (size_t i = 0; i < l.items.size(); ++i)
        if (SameName(l.items[i], s)) return Variant(static_cast<int32_t>(i));
      return Variant(int32_t{-1});
    });
    method("Sort", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
      auto& l = Self(self);
      std::stable_sort(l.items.begin(), l.items.end());
      return Variant();
    });
    HostProperty count;
    count.name = "Count";
    count.getter = [](CallContext&, const ObjectRef& self, Args&) {
      return Variant(static_cast<int32_t>(Self(self).items.size()));
    };
    c.AddProperty(count);
    HostProperty strings;
    strings.name = "Strings";
    strings.index_count = 1;
    strings.is_default = true;
    strings.getter = [](CallContext&, const ObjectRef& self, Args& i) {
      auto& l = Self(self);
      return Variant(l.items[l.Checked(i[0])]);
    };
    strings.setter = [](CallContext&, const ObjectRef& self, Args& i, const Variant& v) {
      auto& l = Self(self);
      l.items[l.Checked(i[0])] = v.ToString();
    };
    c.AddProperty(strings);
    HostProperty text;
    text.name = "Text";
    text.getter = [](CallContext&, const ObjectRef& self, Args&) {
      const auto& items = Self(self).items;
      size_t size = 0;
      for (const auto& s : items) size += s.size() + 2;
      std::u16string out;
      out.reserve(size);
      for (const auto& s : items) {
        out += s;
        out += u"\r\n";
      }
      return Variant(std::move(out));
    };
    text.setter = [](CallContext&, const ObjectRef& self, Args&, const Variant& v) {
      auto& l = Self(self);
      l.items.clear();
      const std::u16string s = v.ToString();
      size_t start = 0;
      while (start < s.size()) {
        size_t end = s.find_first_of(u"\r\n", start);
        if (end == std::u16string::npos) end = s.size();
        l.items.push_back(s.substr(start, end - start));
        if (end < s.size() && s[end] == u'\r' && end + 1 < s.size() && s[end + 1] == u'\n') ++end;
        start = end + 1;
      }
    };
    c.AddProperty(text);
    HostProperty sorted;
    sorted.name = "Sorted";
    sorted.getter = [](CallContext&, const ObjectRef& self, Args&) { return Variant(Self(self).sorted); };
    sorted.setter = [](CallContext&, const ObjectRef& self, Args&, const Variant& v) {
      auto& l = Self(self);
      l.sorted = v.ToBoolean();
      if (l.sorted) std::stable_sort(l.items.begin(), l.items.end());
    };
    c.AddProperty(sorted);
    return &c;
  }();
  return *cls;
}

Variant ToInteger(double d) {
  if (!std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0)
    throw ScriptRaise("EInvalidOp", "Invalid floating point operation");
  return Variant(static_cast<int32_t>(d));
}

Variant Pick(const Args& a, bool max) {
  const bool first = ApplyBinary(max ? BinaryOp::kGe : BinaryOp::kLe, a[0], a[1]).AsBoolean();
  return first ? a[0] : a[1];
}

}  // namespace

void InstallMath(Engine& e) {
  e.AddFunction("Max", 2, 2, [](CallContext&, Args& a) { return Pick(a, true); });
  e.AddFunction("Min", 2, 2, [](CallContext&, Args& a) { return Pick(a, false); });
  e.AddFunction("Power", 2, 2,
                [](CallContext&, Args& a) { return Variant(std::pow(a[0].ToDouble(), a[1].ToDouble())); });
  e.AddFunction("Floor", 1, 1, [](CallContext&, Args& a) { return ToInteger(std::floor(a[0].ToDouble())); });
  e.AddFunction("Ceil", 1, 1, [](CallContext&, Args& a) { return ToInteger(std::ceil(a[0].ToDouble())); });
  e.AddFunction("Log10", 1, 1, [](CallContext&, Args& a) {
    const double d = a[0].ToDouble();
    if (d <= 0) throw ScriptRaise("EInvalidOp", "Invalid floating point operation");
    return Variant(std::log10(d));
  });
}

void InstallClasses(Engine& e) { e.DefineClass(StringListClass()); }

}  // namespace kestrune::scripter

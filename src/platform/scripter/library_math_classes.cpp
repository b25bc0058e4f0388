// The small parts of the "Math" library (Max, Min, Power, Floor, Ceil, Log10) and of the
// "Classes" library (TStringList) that scripts need first.
#include <algorithm>
#include <cmath>

#include "platform/scripter/engine.h"
#include "platform/scripter/names.h"

namespace kestrune::scripter {
namespace {

[[noreturn]] void ListError(const std::string& message) { throw ScriptRaise("EStringListError", message); }

// The order of a list's texts: code units one by one, folded as names are unless the list is
// case-sensitive, a text before the longer texts it begins.
int CompareTexts(std::u16string_view a, std::u16string_view b, bool case_sensitive) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (x == y) continue;
    if (!case_sensitive) {
      x = FoldChar(x);
      y = FoldChar(y);
      if (x == y) continue;
    }
    return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool SameText(std::u16string_view a, std::u16string_view b, bool case_sensitive) {
  return case_sensitive ? a == b : SameName(a, b);
}

// Where each text of an unsorted list first stands, by hash: IndexOf without a scan. Open
// addressing; a slot holds a position + 1, 0 when empty.
class TextIndex {
 public:
  bool built() const { return !slots_.empty(); }
  void Drop() {
    slots_.clear();
    used_ = 0;
  }
  void Build(const std::vector<std::u16string>& items, bool case_sensitive) {
    size_t size = 16;
    while (size < items.size() * 2 + 2) size *= 2;
    slots_.assign(size, 0);
    used_ = 0;
    for (size_t i = 0; i < items.size(); ++i) Insert(items, i, case_sensitive);
  }
  // After a text was added at the end.
  void Appended(const std::vector<std::u16string>& items, bool case_sensitive) {
    if (!built()) return;
    if ((used_ + 1) * 2 > slots_.size())
      Build(items, case_sensitive);
    else
      Insert(items, items.size() - 1, case_sensitive);
  }
  int32_t Find(const std::vector<std::u16string>& items, std::u16string_view text, bool case_sensitive) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = Hash(text, case_sensitive) & mask;; at = (at + 1) & mask) {
      const int32_t held = slots_[at];
      if (held == 0) return -1;
      if (SameText(items[static_cast<size_t>(held - 1)], text, case_sensitive)) return held - 1;
    }
  }

 private:
  static size_t Hash(std::u16string_view text, bool case_sensitive) {
    uint64_t h = 14695981039346656037ull;
    for (char16_t c : text) h = (h ^ (case_sensitive ? c : FoldChar(c))) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  // Keeps the first position of equal texts.
  void Insert(const std::vector<std::u16string>& items, size_t index, bool case_sensitive) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = Hash(items[index], case_sensitive) & mask;; at = (at + 1) & mask) {
      const int32_t held = slots_[at];
      if (held == 0) {
        slots_[at] = static_cast<int32_t>(index + 1);
        ++used_;
        return;
      }
      if (SameText(items[static_cast<size_t>(held - 1)], items[index], case_sensitive)) return;
    }
  }
  std::vector<int32_t> slots_;
  size_t used_ = 0;
};

// TDuplicates: what Add does with a text a sorted list holds already.
enum : int32_t { kDupIgnore = 0, kDupAccept = 1, kDupError = 2 };

// A sorted list is kept in CompareTexts order and searched by halves; an unsorted one gets a
// hash index once it is asked twice without a change between.
class StringListObject : public Object {
 public:
  using Object::Object;
  // The texts in order (for reading only).
  const std::vector<std::u16string>& Texts() {
    Settle();
    return items_;
  }
  size_t Count() const { return items_.size() + added_.size(); }
  bool sorted() const { return sorted_; }
  bool case_sensitive() const { return case_sensitive_; }
  int32_t duplicates = kDupIgnore;

  size_t Checked(const Variant& index) const {
    const int64_t i = index.ToInt64();
    if (i < 0 || i >= static_cast<int64_t>(Count())) ListError("List index out of bounds (" + std::to_string(i) + ")");
    return static_cast<size_t>(i);
  }
  const std::u16string& At(const Variant& index) {
    const size_t i = Checked(index);
    Settle();
    return items_[i];
  }

  // Searches by halves, as on a sorted list; `at` is where the text is or would go (before
  // the texts equal to it).
  bool Find(std::u16string_view text, size_t& at) const {
    const size_t a = LowerBound(items_, text), b = LowerBound(added_, text);
    at = a + b;
    return (a < items_.size() && CompareTexts(items_[a], text, case_sensitive_) == 0) ||
           (b < added_.size() && CompareTexts(added_[b], text, case_sensitive_) == 0);
  }
  int32_t IndexOf(std::u16string_view text) {
    if (sorted_) {
      size_t at;
      return Find(text, at) ? static_cast<int32_t>(at) : -1;
    }
    if (!index_.built() && items_.size() > kScanned && ++lookups_ >= 2) index_.Build(items_, case_sensitive_);
    if (index_.built()) return index_.Find(items_, text, case_sensitive_);
    for (size_t i = 0; i < items_.size(); ++i)
      if (SameText(items_[i], text, case_sensitive_)) return static_cast<int32_t>(i);
    return -1;
  }

  int32_t Add(std::u16string text) {
    if (!sorted_) {
      items_.push_back(std::move(text));
      index_.Appended(items_, case_sensitive_);
      return static_cast<int32_t>(items_.size() - 1);
    }
    size_t at;
    if (Find(text, at)) {
      if (duplicates == kDupIgnore) return static_cast<int32_t>(at);
      if (duplicates == kDupError) ListError("String list does not allow duplicates");
    }
    // Texts added one after the other wait in a short sorted run of their own, merged into the
    // list when it is read by position or the run grows long: a long list is not shifted for
    // each of them.
    added_.insert(added_.begin() + static_cast<long>(LowerBound(added_, text)), std::move(text));
    if (added_.size() >= 16 && added_.size() * added_.size() >= 2 * items_.size()) Settle();
    return static_cast<int32_t>(at);
  }
  // A sorted list keeps its order: texts go in by Add only.
  void Insert(const Variant& index, const Variant& text) {
    if (sorted_) ListError("Operation not allowed on sorted list");
    const int64_t i = index.ToInt64();
    if (i < 0 || i > static_cast<int64_t>(items_.size()))
      ListError("List index out of bounds (" + std::to_string(i) + ")");
    items_.insert(items_.begin() + i, text.ToString());
    Changed();
  }
  void Put(const Variant& index, const Variant& text) {
    if (sorted_) ListError("Operation not allowed on sorted list");
    const size_t i = Checked(index);
    items_[i] = text.ToString();
    Changed();
  }
  void Delete(const Variant& index) {
    const size_t i = Checked(index);
    Settle();
    items_.erase(items_.begin() + static_cast<long>(i));
    Changed();
  }
  void Clear() {
    items_.clear();
    added_.clear();
    Changed();
  }
  void Sort() {
    Settle();
    const bool cs = case_sensitive_;
    std::stable_sort(items_.begin(), items_.end(),
                     [cs](const std::u16string& a, const std::u16string& b) { return CompareTexts(a, b, cs) < 0; });
    Changed();
  }
  void SetSorted(bool on) {
    Settle();
    if (on && !sorted_) Sort();
    sorted_ = on;
  }
  void SetCaseSensitive(bool on) {
    if (on == case_sensitive_) return;
    Settle();
    case_sensitive_ = on;
    if (sorted_) Sort();
    Changed();
  }

 private:
  // Lists this short are scanned: an index would not pay.
  static constexpr size_t kScanned = 8;
  void Changed() {
    index_.Drop();
    lookups_ = 0;
  }
  // The first position in `texts` whose text does not come before `text`.
  size_t LowerBound(const std::vector<std::u16string>& texts, std::u16string_view text) const {
    size_t low = 0, high = texts.size();
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (CompareTexts(texts[mid], text, case_sensitive_) < 0)
        low = mid + 1;
      else
        high = mid;
    }
    return low;
  }
  // Merges the added run into the list, from the end; an added text goes before the list's
  // texts equal to it, as when it was added.
  void Settle() {
    if (added_.empty()) return;
    size_t i = items_.size(), j = added_.size(), k = i + j;
    items_.resize(k);
    while (j > 0) {
      if (i > 0 && CompareTexts(items_[i - 1], added_[j - 1], case_sensitive_) >= 0)
        items_[--k] = std::move(items_[--i]);
      else
        items_[--k] = std::move(added_[--j]);
    }
    added_.clear();
  }
  std::vector<std::u16string> items_;
  std::vector<std::u16string> added_;  // sorted lists only
  bool sorted_ = false;
  bool case_sensitive_ = false;
  TextIndex index_;
  int lookups_ = 0;  // unsorted lookups since the last change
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
      return Variant(l.Add(a[0].IsString() ? std::move(a[0].MutableString()) : a[0].ToString()));
    });
    method("Insert", 2, 2, [](CallContext&, const ObjectRef& self, Args& a) {
      Self(self).Insert(a[0], a[1]);
      return Variant();
    });
    method("Delete", 1, 1, [](CallContext&, const ObjectRef& self, Args& a) {
      Self(self).Delete(a[0]);
      return Variant();
    });
    method("Clear", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
      Self(self).Clear();
      return Variant();
    });
    method("IndexOf", 1, 1, [](CallContext&, const ObjectRef& self, Args& a) {
      auto& l = Self(self);
      if (a[0].IsString()) return Variant(l.IndexOf(a[0].AsString()));
      return Variant(l.IndexOf(a[0].ToString()));
    });
    // Find(S, var Index): searches by halves, sorted or not, as the language's lists do.
    {
      HostMethod find;
      find.name = "Find";
      find.min_args = 2;
      find.max_args = 2;
      find.var_params = 0b10;
      find.body = [](CallContext&, const ObjectRef& self, Args& a) {
        auto& l = Self(self);
        size_t at;
        const bool found = a[0].IsString() ? l.Find(a[0].AsString(), at) : l.Find(a[0].ToString(), at);
        a[1] = Variant(static_cast<int32_t>(at));
        return Variant(found);
      };
      c.AddMethod(std::move(find));
    }
    method("Sort", 0, 0, [](CallContext&, const ObjectRef& self, Args&) {
      Self(self).Sort();
      return Variant();
    });
    HostProperty count;
    count.name = "Count";
    count.getter = [](CallContext&, const ObjectRef& self, Args&) {
      return Variant(static_cast<int32_t>(Self(self).Count()));
    };
    c.AddProperty(count);
    HostProperty strings;
    strings.name = "Strings";
    strings.index_count = 1;
    strings.is_default = true;
    strings.getter = [](CallContext&, const ObjectRef& self, Args& i) { return Variant(Self(self).At(i[0])); };
    strings.setter = [](CallContext&, const ObjectRef& self, Args& i, const Variant& v) { Self(self).Put(i[0], v); };
    c.AddProperty(strings);
    HostProperty text;
    text.name = "Text";
    text.getter = [](CallContext&, const ObjectRef& self, Args&) {
      const auto& items = Self(self).Texts();
      size_t size = 0;
      for (const auto& s : items) size += s.size() + 2;
      std::u16string out(size, u'\0');
      char16_t* to = out.data();
      for (const auto& s : items) {
        to = std::copy(s.begin(), s.end(), to);
        *to++ = u'\r';
        *to++ = u'\n';
      }
      return Variant(std::move(out));
    };
    text.setter = [](CallContext&, const ObjectRef& self, Args&, const Variant& v) {
      auto& l = Self(self);
      l.Clear();
      std::u16string converted;
      if (!v.IsString()) converted = v.ToString();
      const std::u16string& s = v.IsString() ? v.AsString() : converted;
      size_t start = 0;
      while (start < s.size()) {
        size_t end = start;
        while (end < s.size() && s[end] != u'\r' && s[end] != u'\n') ++end;
        l.Add(s.substr(start, end - start));
        if (end < s.size() && s[end] == u'\r' && end + 1 < s.size() && s[end + 1] == u'\n') ++end;
        start = end + 1;
      }
    };
    c.AddProperty(text);
    HostProperty sorted;
    sorted.name = "Sorted";
    sorted.getter = [](CallContext&, const ObjectRef& self, Args&) { return Variant(Self(self).sorted()); };
    sorted.setter = [](CallContext&, const ObjectRef& self, Args&, const Variant& v) {
      Self(self).SetSorted(v.ToBoolean());
    };
    c.AddProperty(sorted);
    HostProperty case_sensitive;
    case_sensitive.name = "CaseSensitive";
    case_sensitive.getter = [](CallContext&, const ObjectRef& self, Args&) {
      return Variant(Self(self).case_sensitive());
    };
    case_sensitive.setter = [](CallContext&, const ObjectRef& self, Args&, const Variant& v) {
      Self(self).SetCaseSensitive(v.ToBoolean());
    };
    c.AddProperty(case_sensitive);
    HostProperty duplicates;
    duplicates.name = "Duplicates";
    duplicates.getter = [](CallContext&, const ObjectRef& self, Args&) { return Variant(Self(self).duplicates); };
    duplicates.setter = [](CallContext&, const ObjectRef& self, Args&, const Variant& v) {
      Self(self).duplicates = v.ToInt32();
    };
    c.AddProperty(duplicates);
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

void InstallClasses(Engine& e) {
  e.DefineClass(StringListClass());
  e.AddConstant("dupIgnore", Variant(kDupIgnore));
  e.AddConstant("dupAccept", Variant(kDupAccept));
  e.AddConstant("dupError", Variant(kDupError));
}

}  // namespace kestrune::scripter

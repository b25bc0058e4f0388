#include "platform/scripter/compiler.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "platform/scripter/engine.h"
#include "platform/scripter/lexer.h"
#include "platform/scripter/names.h"
#include "platform/scripter/nodes.h"
#include "platform/scripter/typed_nodes.h"

namespace kestrune::scripter {
namespace {

TypeRef MakeType(TypeKind kind) {
  auto t = std::make_shared<TypeInfo>();
  t->kind = kind;
  return t;
}

// The type names the language knows without any library.
TypeRef BuiltinType(const std::u16string& folded) {
  static const std::unordered_map<std::u16string, TypeRef> table = [] {
    std::unordered_map<std::u16string, TypeRef> t;
    auto integer = MakeType(TypeKind::kInteger), int64 = MakeType(TypeKind::kInt64),
         cardinal = MakeType(TypeKind::kCardinal), real = MakeType(TypeKind::kDouble),
         text = MakeType(TypeKind::kString), boolean = MakeType(TypeKind::kBoolean),
         variant = MakeType(TypeKind::kVariant), object = MakeType(TypeKind::kObject);
    for (auto n : {u"integer", u"longint", u"smallint", u"shortint", u"byte", u"word", u"nativeint"}) t[n] = integer;
    for (auto n : {u"int64", u"uint64"}) t[n] = int64;
    for (auto n : {u"cardinal", u"longword", u"dword", u"nativeuint"}) t[n] = cardinal;
    for (auto n : {u"double", u"single", u"extended", u"real", u"currency", u"tdatetime", u"tdate", u"ttime"})
      t[n] = real;
    for (auto n :
         {u"string", u"widestring", u"unicodestring", u"ansistring", u"char", u"widechar", u"ansichar", u"shortstring"})
      t[n] = text;
    for (auto n : {u"boolean", u"bytebool", u"wordbool", u"longbool"}) t[n] = boolean;
    for (auto n : {u"variant", u"olevariant"}) t[n] = variant;
    for (auto n : {u"tobject", u"pointer"}) t[n] = object;
    return t;
  }();
  auto it = table.find(folded);
  return it == table.end() ? nullptr : it->second;
}

struct LocalSymbol {
  enum class Kind : uint8_t { kSlot, kRef, kConstant };
  Kind kind = Kind::kSlot;
  int index = 0;
  TypeRef type;
  Variant value;
};

// The names of one routine being compiled.
struct Scope {
  Routine* routine = nullptr;
  std::unordered_map<std::u16string, LocalSymbol> locals;
  int with_depth = 0;
  int loop_depth = 0;
  // Slots of typed variables given to var parameters of another type: they may hold anything.
  std::unordered_set<int> untyped_slots;
};

struct PendingBody {
  Routine* routine;
  std::unique_ptr<Scope> scope;
  size_t begin_token;
};

class Compiler {
 public:
  Compiler(std::u16string_view source, const std::string& label, Engine& engine)
      : engine_(engine), label_(label), tokens_(Tokenize(source, label)) {}

  std::unique_ptr<Unit> Run() {
    unit_ = std::make_unique<Unit>();
    unit_->display_name = label_;
    unit_->name = FoldName(label_);
    ParseHeaderAndDeclarations();
    CompileBodies();
    unit_->ResetGlobals();
    return std::move(unit_);
  }

 private:
  // --- tokens -----------------------------------------------------------------------------
  const Token& Cur() const { return tokens_[pos_]; }
  const Token& PeekAt(size_t ahead) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  void Next() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  bool IsSym(Sym s) const { return Cur().kind == Tok::kSymbol && Cur().symbol == s; }
  bool IsKw(Kw k) const { return Cur().kind == Tok::kKeyword && Cur().keyword == k; }
  bool IsIdent(std::u16string_view folded) const { return Cur().kind == Tok::kIdent && Cur().folded == folded; }
  bool AcceptSym(Sym s) {
    if (!IsSym(s)) return false;
    Next();
    return true;
  }
  bool AcceptKw(Kw k) {
    if (!IsKw(k)) return false;
    Next();
    return true;
  }
  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEnd:
        return "end of file";
      case Tok::kSymbol:
        return std::string("'") + SymbolText(t.symbol) + "'";
      case Tok::kString:
        return "string constant";
      case Tok::kInteger:
      case Tok::kFloat:
        return "number";
      default:
        return "'" + Utf16ToUtf8(t.text) + "'";
    }
  }
  [[noreturn]] void Fail(const std::string& message, const Token& at) const {
    throw CompileError(message, unit_->display_name, at.line, at.column);
  }
  [[noreturn]] void Expected(const std::string& what) const {
    Fail(what + " expected but " + Describe(Cur()) + " found", Cur());
  }
  void ExpectSym(Sym s) {
    if (!AcceptSym(s)) Expected(std::string("'") + SymbolText(s) + "'");
  }
  void ExpectKw(Kw k, const char* text) {
    if (!AcceptKw(k)) Expected(std::string("'") + text + "'");
  }
  const Token& ExpectIdent() {
    if (Cur().kind != Tok::kIdent) Expected("Identifier");
    const Token& t = Cur();
    Next();
    return t;
  }
  template <typename T, typename... A>
  std::unique_ptr<T> Make(const Token& at, A&&... args) {
    auto node = std::make_unique<T>(std::forward<A>(args)...);
    node->pos = Pos{at.line, at.column};
    return node;
  }

  // Nesting is bounded, as the parser recurses and the tree is run and freed by recursion: one
  // level per statement, parenthesis or unary operator being parsed, and one per operator chained
  // in an expression (a + b + c is as deep as ((a + b) + c)).
  static constexpr int kMaxNesting = 1000;
  void EnterNesting(const Token& at, int levels = 1) {
    if (nesting_ + levels > kMaxNesting) Fail("Nesting deeper than " + std::to_string(kMaxNesting) + " levels", at);
    nesting_ += levels;
  }
  class Nested {
   public:
    Nested(Compiler& compiler, const Token& at) : compiler_(compiler) { compiler_.EnterNesting(at); }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    ~Nested() { compiler_.nesting_ -= 1 + chained_; }
    // One more operator of this chain.
    void Chain(const Token& at) {
      compiler_.EnterNesting(at);
      ++chained_;
    }

   private:
    Compiler& compiler_;
    int chained_ = 0;
  };

  // --- declarations -----------------------------------------------------------------------
  void ParseHeaderAndDeclarations() {
    if (IsKw(Kw::kProgram) || IsKw(Kw::kUnit)) {
      Next();
      const Token& name = ExpectIdent();
      std::u16string full = name.text;
      while (AcceptSym(Sym::kDot)) full += u"." + ExpectIdent().text;
      unit_->display_name = Utf16ToUtf8(full);
      unit_->name = FoldName(full);
      ExpectSym(Sym::kSemicolon);
    }
    for (;;) {
      if (AcceptKw(Kw::kInterface)) {
        in_interface_ = true;
      } else if (AcceptKw(Kw::kImplementation)) {
        in_interface_ = false;
      } else if (IsKw(Kw::kUses)) {
        ParseUses();
      } else if (IsKw(Kw::kConst) || IsKw(Kw::kVar) || IsKw(Kw::kType)) {
        ParseSection(nullptr);
      } else if (IsKw(Kw::kProcedure) || IsKw(Kw::kFunction)) {
        ParseRoutine();
      } else if (IsKw(Kw::kBegin) || IsKw(Kw::kInitialization)) {
        const bool is_begin = IsKw(Kw::kBegin);
        MakeMainBlock(Cur());
        pending_.push_back({unit_->main_block.get(), std::move(main_scope_), pos_});
        if (is_begin) {
          SkipBlock();
        } else {
          Next();
          while (!IsKw(Kw::kEnd) && !IsKw(Kw::kFinalization) && Cur().kind != Tok::kEnd) {
            if (IsKw(Kw::kBegin) || IsKw(Kw::kCase) || IsKw(Kw::kTry))
              SkipBlock();
            else
              Next();
          }
          if (AcceptKw(Kw::kFinalization)) {
            while (!IsKw(Kw::kEnd) && Cur().kind != Tok::kEnd) {
              if (IsKw(Kw::kBegin) || IsKw(Kw::kCase) || IsKw(Kw::kTry))
                SkipBlock();
              else
                Next();
            }
          }
          ExpectKw(Kw::kEnd, "END");
        }
        ExpectSym(Sym::kDot);
        return;
      } else if (AcceptKw(Kw::kEnd)) {
        ExpectSym(Sym::kDot);
        MakeMainBlock(Cur());
        return;
      } else if (Cur().kind == Tok::kEnd) {
        // A unit of declarations only may end without "end.".
        MakeMainBlock(Cur());
        return;
      } else {
        Expected("Declaration");
      }
    }
  }

  void MakeMainBlock(const Token& at) {
    auto main = std::make_unique<Routine>();
    main->name = u"";
    main->display_name = "main block";
    main->unit = unit_.get();
    main->pos = Pos{at.line, at.column};
    main_scope_ = std::make_unique<Scope>();
    main_scope_->routine = main.get();
    unit_->main_block = std::move(main);
  }

  // Skips a begin/try/case ... end block, nesting included.
  void SkipBlock() {
    const Token start = Cur();
    int depth = 0;
    do {
      if (Cur().kind == Tok::kEnd) Fail("'END' expected but end of file found", start);
      if (IsKw(Kw::kBegin) || IsKw(Kw::kTry) || IsKw(Kw::kCase) || IsKw(Kw::kRecord))
        ++depth;
      else if (IsKw(Kw::kEnd))
        --depth;
      Next();
    } while (depth > 0);
  }

  void ParseUses() {
    Next();
    do {
      const Token& name = ExpectIdent();
      std::u16string full = name.text;
      while (AcceptSym(Sym::kDot)) full += u"." + ExpectIdent().text;
      const std::u16string folded = FoldName(full);
      if (Unit* used = engine_.UnitForUses(folded)) {
        unit_->uses.push_back(used);
      } else if (!engine_.LoadLibrary(Utf16ToUtf8(full))) {
        Fail("Unit not found: '" + Utf16ToUtf8(full) + "'", name);
      }
      if (AcceptKw(Kw::kIn)) {
        if (Cur().kind != Tok::kString) Expected("String constant");
        Next();
      }
    } while (AcceptSym(Sym::kComma));
    ExpectSym(Sym::kSemicolon);
  }

  // const / var / type sections at unit level (scope null) or in a routine.
  void ParseSection(Scope* scope) {
    const Kw kind = Cur().keyword;
    Next();
    while (Cur().kind == Tok::kIdent) {
      if (kind == Kw::kConst)
        ParseConstant(scope);
      else if (kind == Kw::kType)
        ParseTypeDeclaration(scope);
      else
        ParseVariables(scope);
    }
  }

  void ParseConstant(Scope* scope) {
    const Token& name = ExpectIdent();
    TypeRef type;
    if (AcceptSym(Sym::kColon)) type = ParseType(scope);
    ExpectSym(Sym::kEq);
    Variant value = ParseConstantValue(scope);
    if (type) value = ConvertTo(*type, value);
    DeclareConstant(scope, name, std::move(value));
    ExpectSym(Sym::kSemicolon);
  }

  void DeclareConstant(Scope* scope, const Token& name, Variant value) {
    if (scope) {
      LocalSymbol s;
      s.kind = LocalSymbol::Kind::kConstant;
      s.value = std::move(value);
      scope->locals[name.folded] = std::move(s);
    } else {
      Symbol s;
      s.kind = Symbol::Kind::kConstant;
      s.value = std::move(value);
      DeclareUnitSymbol(name, std::move(s));
    }
  }

  void DeclareUnitSymbol(const Token& name, Symbol symbol) {
    auto [it, inserted] = unit_->symbols.emplace(name.folded, std::move(symbol));
    if (!inserted) Fail("Identifier redeclared: '" + Utf16ToUtf8(name.text) + "'", name);
  }

  void ParseTypeDeclaration(Scope* scope) {
    const Token& name = ExpectIdent();
    ExpectSym(Sym::kEq);
    TypeRef type = ParseType(scope);
    if (scope) {
      // Local type names are rare; they act as aliases in the unit's table of names.
    }
    Symbol s;
    s.kind = Symbol::Kind::kType;
    s.type = type;
    DeclareUnitSymbol(name, std::move(s));
    ExpectSym(Sym::kSemicolon);
  }

  void ParseVariables(Scope* scope) {
    std::vector<const Token*> names;
    do names.push_back(&ExpectIdent());
    while (AcceptSym(Sym::kComma));
    ExpectSym(Sym::kColon);
    TypeRef type = ParseType(scope);
    Variant initial = DefaultValue(*type);
    if (AcceptSym(Sym::kEq)) initial = ConvertTo(*type, ParseConstantValue(scope));
    ExpectSym(Sym::kSemicolon);
    for (const Token* name : names) {
      if (scope) {
        if (scope->locals.contains(name->folded))
          Fail("Identifier redeclared: '" + Utf16ToUtf8(name->text) + "'", *name);
        LocalSymbol s;
        s.index = AddSlot(*scope, type);
        s.type = type;
        scope->locals[name->folded] = s;
        if (!initial.IsUnassigned() && !(initial.IsArray() || initial.IsObject())) {
          // Locals with an initial value start from it at every call.
          local_initialisers_.push_back({scope->routine, s.index, initial});
        }
      } else {
        Symbol s;
        s.kind = Symbol::Kind::kGlobal;
        s.index = unit_->global_initial.size();
        s.type = type;
        unit_->global_initial.push_back(initial);
        unit_->global_types.push_back(type);
        DeclareUnitSymbol(*name, std::move(s));
      }
    }
  }

  int AddSlot(Scope& scope, TypeRef type) {
    scope.routine->slot_types.push_back(std::move(type));
    return static_cast<int>(scope.routine->slot_types.size() - 1);
  }

  TypeRef ParseType(Scope* scope) {
    const Token& at = Cur();
    if (AcceptKw(Kw::kArray)) {
      std::vector<std::pair<int64_t, int64_t>> ranges;
      if (AcceptSym(Sym::kLBracket)) {
        do {
          const int64_t low = ParseConstantValue(scope).ToInt64();
          ExpectSym(Sym::kDotDot);
          const int64_t high = ParseConstantValue(scope).ToInt64();
          if (high < low || high - low >= (1 << 24)) Fail("Invalid array bounds", at);
          ranges.emplace_back(low, high);
        } while (AcceptSym(Sym::kComma));
        ExpectSym(Sym::kRBracket);
      }
      ExpectKw(Kw::kOf, "OF");
      TypeRef element;
      if (AcceptKw(Kw::kConst))
        element = MakeType(TypeKind::kVariant);
      else
        element = ParseType(scope);
      if (ranges.empty()) {
        auto t = std::make_shared<TypeInfo>();
        t->kind = TypeKind::kArray;
        t->element = element;
        return t;
      }
      for (size_t i = ranges.size(); i-- > 0;) {
        auto t = std::make_shared<TypeInfo>();
        t->kind = TypeKind::kArray;
        t->element = element;
        t->is_static = true;
        t->low = ranges[i].first;
        t->high = ranges[i].second;
        element = t;
      }
      return element;
    }
    if (AcceptKw(Kw::kSet)) {
      ExpectKw(Kw::kOf, "OF");
      ParseType(scope);
      return MakeType(TypeKind::kVariant);
    }
    if (IsKw(Kw::kRecord)) Fail("Record types are not supported", at);
    if (IsKw(Kw::kClass)) Fail("Class declarations are not supported", at);
    if (AcceptSym(Sym::kLParen)) {
      int64_t ordinal = 0;
      do DeclareConstant(scope, ExpectIdent(), Variant(static_cast<int32_t>(ordinal++)));
      while (AcceptSym(Sym::kComma));
      ExpectSym(Sym::kRParen);
      return MakeType(TypeKind::kInteger);
    }
    if (Cur().kind == Tok::kIdent) {
      if (TypeRef t = FindTypeName(Cur().folded)) {
        Next();
        if (AcceptSym(Sym::kLBracket)) {  // string[20]
          ParseConstantValue(scope);
          ExpectSym(Sym::kRBracket);
        }
        return t;
      }
    }
    // A subrange such as 1..10.
    if (Cur().kind == Tok::kInteger || IsSym(Sym::kMinus) || Cur().kind == Tok::kIdent) {
      const size_t saved = pos_;
      try {
        ParseConstantValue(scope);
        if (AcceptSym(Sym::kDotDot)) {
          ParseConstantValue(scope);
          return MakeType(TypeKind::kInteger);
        }
      } catch (const CompileError&) {
      }
      pos_ = saved;
    }
    if (Cur().kind == Tok::kIdent) Fail("Unknown type: '" + Utf16ToUtf8(Cur().text) + "'", at);
    Expected("Type");
  }

  TypeRef FindTypeName(const std::u16string& folded) {
    if (TypeRef t = BuiltinType(folded)) return t;
    auto it = unit_->symbols.find(folded);
    if (it != unit_->symbols.end() && it->second.kind == Symbol::Kind::kType) return it->second.type;
    for (Unit* used : unit_->uses) {
      auto u = used->symbols.find(folded);
      if (u != used->symbols.end() && u->second.kind == Symbol::Kind::kType) return u->second.type;
    }
    if (const HostEntry* e = engine_.FindHostEntry(folded)) {
      if (e->kind == HostEntry::Kind::kType) return e->type;
      if (e->kind == HostEntry::Kind::kClass) {
        auto t = std::make_shared<TypeInfo>();
        t->kind = TypeKind::kObject;
        t->host_class = e->host_class;
        return t;
      }
    }
    return nullptr;
  }

  Variant ParseConstantValue(Scope* scope) {
    const Token& at = Cur();
    Scope empty;
    struct Restore {
      Scope*& current;
      Scope* saved;
      int saved_with;
      ~Restore() {
        current->with_depth = saved_with;
        current = saved;
      }
    };
    Scope* target = scope ? scope : &empty;
    Restore restore{scope_, scope_, target->with_depth};
    scope_ = target;
    // Constants never name members of with-objects.
    scope_->with_depth = 0;
    ExprPtr e = ParseExpression();
    auto* c = dynamic_cast<ConstExpr*>(e.get());
    if (!c) {
      if (auto* set = dynamic_cast<SetExpr*>(e.get())) {
        std::vector<Variant> items;
        for (auto& element : set->elements) {
          auto* low = dynamic_cast<ConstExpr*>(element.low.get());
          if (!low || element.high) Fail("Constant expression expected", at);
          items.push_back(low->value);
        }
        return MakeArray(std::move(items));
      }
      Fail("Constant expression expected", at);
    }
    return c->value;
  }

  void ParseRoutine() {
    const Token& keyword = Cur();
    const bool is_function = IsKw(Kw::kFunction);
    Next();
    const Token& name = ExpectIdent();
    std::u16string folded = name.folded;
    // "procedure TForm1.Button1Click": a method of a form class; the last name counts.
    std::u16string display = name.text;
    while (AcceptSym(Sym::kDot)) {
      const Token& part = ExpectIdent();
      folded = part.folded;
      display = part.text;
    }
    Routine* routine = nullptr;
    auto existing = unit_->symbols.find(folded);
    if (existing != unit_->symbols.end()) {
      if (existing->second.kind != Symbol::Kind::kRoutine || existing->second.routine->body ||
          existing->second.routine->is_external || defined_.contains(existing->second.routine))
        Fail("Identifier redeclared: '" + Utf16ToUtf8(name.text) + "'", name);
      routine = existing->second.routine;
    }
    auto scope = std::make_unique<Scope>();
    std::vector<Param> params;
    std::vector<const Token*> param_tokens;
    const bool has_params = IsSym(Sym::kLParen);
    if (AcceptSym(Sym::kLParen)) {
      if (!IsSym(Sym::kRParen)) {
        do ParseParamGroup(params, param_tokens);
        while (AcceptSym(Sym::kSemicolon));
      }
      ExpectSym(Sym::kRParen);
    }
    TypeRef result_type;
    if (is_function && AcceptSym(Sym::kColon)) result_type = ParseType(nullptr);
    ExpectSym(Sym::kSemicolon);

    if (!routine) {
      auto owned = std::make_unique<Routine>();
      routine = owned.get();
      routine->name = folded;
      routine->display_name = Utf16ToUtf8(display);
      routine->unit = unit_.get();
      routine->pos = Pos{keyword.line, keyword.column};
      routine->is_function = is_function;
      routine->result_type = result_type ? result_type : MakeType(TypeKind::kVariant);
      routine->params = std::move(params);
      unit_->routines.push_back(std::move(owned));
      Symbol s;
      s.kind = Symbol::Kind::kRoutine;
      s.routine = routine;
      unit_->symbols.emplace(folded, std::move(s));
      SetupSlots(*routine);
    } else if (has_params) {
      routine->params = std::move(params);
      routine->slot_types.clear();
      if (result_type) routine->result_type = result_type;
      SetupSlots(*routine);
    }

    // Directives.
    bool forward = in_interface_;
    for (;;) {
      if (AcceptKw(Kw::kForward)) {
        forward = true;
        ExpectSym(Sym::kSemicolon);
      } else if (AcceptKw(Kw::kExternal)) {
        routine->is_external = true;
        if (Cur().kind != Tok::kString) Expected("Library name");
        routine->external_library = Utf16ToUtf8(Cur().text);
        Next();
        routine->external_name = routine->display_name;
        if (IsIdent(u"name")) {
          Next();
          if (Cur().kind != Tok::kString) Expected("String constant");
          routine->external_name = Utf16ToUtf8(Cur().text);
          Next();
        }
        ExpectSym(Sym::kSemicolon);
        return;
      } else if (Cur().kind == Tok::kIdent &&
                 (Cur().folded == u"stdcall" || Cur().folded == u"cdecl" || Cur().folded == u"register" ||
                  Cur().folded == u"pascal" || Cur().folded == u"safecall" || Cur().folded == u"overload")) {
        Next();
        ExpectSym(Sym::kSemicolon);
      } else {
        break;
      }
    }
    if (forward) return;
    defined_.insert(routine);

    scope->routine = routine;
    for (size_t i = 0; i < routine->params.size(); ++i) {
      LocalSymbol s;
      s.kind = routine->params[i].by_reference() ? LocalSymbol::Kind::kRef : LocalSymbol::Kind::kSlot;
      s.index = static_cast<int>(i);
      s.type = routine->params[i].type;
      scope->locals[FoldName(routine->params[i].name)] = s;
    }
    if (routine->is_function) {
      LocalSymbol s;
      s.index = routine->result_slot;
      s.type = routine->result_type;
      scope->locals[u"result"] = s;
    }
    while (IsKw(Kw::kConst) || IsKw(Kw::kVar) || IsKw(Kw::kType)) ParseSection(scope.get());
    if (IsKw(Kw::kProcedure) || IsKw(Kw::kFunction)) Fail("Nested routines are not supported", Cur());
    if (!IsKw(Kw::kBegin)) Expected("'BEGIN'");
    pending_.push_back({routine, std::move(scope), pos_});
    SkipBlock();
    ExpectSym(Sym::kSemicolon);
  }

  void SetupSlots(Routine& routine) {
    routine.passes_on.assign(routine.params.size(), false);
    for (const Param& p : routine.params) routine.slot_types.push_back(p.by_reference() ? nullptr : p.type);
    if (routine.is_function) {
      routine.result_slot = static_cast<int>(routine.slot_types.size());
      routine.slot_types.push_back(routine.result_type);
    }
  }

  void ParseParamGroup(std::vector<Param>& params, std::vector<const Token*>& tokens) {
    ParamMode mode = ParamMode::kValue;
    if (AcceptKw(Kw::kConst))
      mode = ParamMode::kConst;
    else if (AcceptKw(Kw::kVar))
      mode = ParamMode::kVar;
    else if (IsIdent(u"out") && PeekAt(1).kind == Tok::kIdent) {
      // "out" is a directive, not a reserved word: a routine may be called Out.
      Next();
      mode = ParamMode::kOut;
    }
    const size_t first = params.size();
    do {
      const Token& name = ExpectIdent();
      Param p;
      p.name = name.text;
      p.mode = mode;
      params.push_back(std::move(p));
      tokens.push_back(&name);
    } while (AcceptSym(Sym::kComma));
    TypeRef type;
    if (AcceptSym(Sym::kColon)) type = ParseType(nullptr);
    for (size_t i = first; i < params.size(); ++i) params[i].type = type;
    if (AcceptSym(Sym::kEq)) {
      Variant value = ParseConstantValue(nullptr);
      if (type) value = ConvertTo(*type, value);
      for (size_t i = first; i < params.size(); ++i) {
        params[i].has_default = true;
        params[i].default_value = value;
      }
    }
  }

  // --- bodies -----------------------------------------------------------------------------
  // Which variables may hold values of another type than their own is known only once every
  // body was read (a call may come before the routine it calls): when a pass finds new ones,
  // the bodies are read again with them.
  void CompileBodies() {
    std::vector<size_t> slot_counts;
    slot_counts.reserve(pending_.size());
    for (auto& pending : pending_) slot_counts.push_back(pending.routine->slot_types.size());
    for (;;) {
      found_untyped_ = false;
      for (auto& pending : pending_) CompileBody(pending);
      if (!found_untyped_) return;
      for (size_t i = 0; i < pending_.size(); ++i) {
        pending_[i].routine->body.reset();
        pending_[i].routine->slot_types.resize(slot_counts[i]);
      }
    }
  }

  ExprPtr MakeLocal(const Token& at, int slot, const TypeRef& type) {
    auto local = Make<LocalExpr>(at, slot, type);
    if (!scope_->untyped_slots.contains(slot)) local->known = KnownOf(type.get());
    return local;
  }

  // A variable given to a var parameter `param` of `callee`: when the callee may store a value
  // of another type in it, the variable holds any value from then on.
  void NoteVarArgument(const Routine& callee, size_t param, const Expr& arg) {
    const Param& p = callee.params[param];
    const bool passes_on = param < callee.passes_on.size() && callee.passes_on[param];
    auto same = [&](const TypeRef& t) { return !passes_on && p.type && t && p.type->kind == t->kind; };
    if (const auto* local = dynamic_cast<const LocalExpr*>(&arg)) {
      if (same(local->type) || KnownOf(local->type.get()) == Known::kAny) return;
      if (!scope_->untyped_slots.insert(local->slot).second) return;
      if (local->slot == routine_->result_slot) routine_->result_untyped = true;
      found_untyped_ = true;
    } else if (const auto* ref = dynamic_cast<const RefExpr*>(&arg)) {
      if (same(ref->type)) return;
      const auto index = static_cast<size_t>(ref->param);
      if (index >= routine_->passes_on.size() || routine_->passes_on[index]) return;
      routine_->passes_on[index] = true;
      found_untyped_ = true;
    }
  }

  void CompileBody(PendingBody& pending) {
    pos_ = pending.begin_token;
    scope_ = pending.scope.get();
    routine_ = pending.routine;
    auto body = std::make_unique<CompoundStmt>();
    body->pos = Pos{Cur().line, Cur().column};
    for (auto& init : local_initialisers_) {
      if (init.routine != routine_) continue;
      auto assign = std::make_unique<AssignStmt>();
      assign->pos = body->pos;
      assign->target = MakeLocal(Cur(), init.slot, routine_->slot_types[init.slot]);
      assign->value = std::make_unique<ConstExpr>(init.value);
      body->body.push_back(std::move(assign));
    }
    if (AcceptKw(Kw::kInitialization)) {
      ParseStatementList(body->body);
      // A finalization section is accepted and not run: nothing unloads a unit here.
    } else {
      ExpectKw(Kw::kBegin, "BEGIN");
      ParseStatementList(body->body);
      ExpectKw(Kw::kEnd, "END");
    }
    // A body of one statement runs it directly.
    if (body->body.size() == 1)
      routine_->body = std::move(body->body.front());
    else
      routine_->body = std::move(body);
    const size_t params = routine_->params.size();
    routine_->slot_defaults.clear();
    for (size_t i = params; i < routine_->slot_types.size(); ++i) {
      const TypeRef& t = routine_->slot_types[i];
      routine_->slot_defaults.push_back(t && t->kind != TypeKind::kArray ? DefaultValue(*t) : Variant());
    }
  }

  void ParseStatementList(std::vector<StmtPtr>& out) {
    for (;;) {
      if (StmtPtr s = ParseStatement()) out.push_back(std::move(s));
      if (!AcceptSym(Sym::kSemicolon)) break;
    }
  }

  StmtPtr ParseBlockStatement() {
    StmtPtr s = ParseStatement();
    if (!s) {
      auto empty = std::make_unique<EmptyStmt>();
      empty->pos = Pos{Cur().line, Cur().column};
      return empty;
    }
    return s;
  }

  StmtPtr ParseStatement() {
    const Token& at = Cur();
    Nested nested(*this, at);
    if (at.kind == Tok::kKeyword) {
      switch (at.keyword) {
        case Kw::kBegin: {
          Next();
          auto c = Make<CompoundStmt>(at);
          ParseStatementList(c->body);
          ExpectKw(Kw::kEnd, "END");
          return c;
        }
        case Kw::kIf:
          return ParseIf();
        case Kw::kCase:
          return ParseCase();
        case Kw::kFor:
          return ParseFor();
        case Kw::kWhile: {
          Next();
          auto w = Make<WhileStmt>(at);
          w->condition = ParseExpression();
          ExpectKw(Kw::kDo, "DO");
          ++scope_->loop_depth;
          w->body = ParseBlockStatement();
          --scope_->loop_depth;
          return w;
        }
        case Kw::kRepeat: {
          Next();
          auto r = Make<RepeatStmt>(at);
          ++scope_->loop_depth;
          ParseStatementList(r->body);
          --scope_->loop_depth;
          ExpectKw(Kw::kUntil, "UNTIL");
          r->condition = ParseExpression();
          return r;
        }
        case Kw::kTry:
          return ParseTry();
        case Kw::kRaise: {
          Next();
          auto r = Make<RaiseStmt>(at);
          if (!IsSym(Sym::kSemicolon) && !IsKw(Kw::kEnd) && !IsKw(Kw::kElse) && !IsKw(Kw::kUntil) &&
              !IsKw(Kw::kExcept) && !IsKw(Kw::kFinally))
            r->exception = ParseExpression();
          return r;
        }
        case Kw::kWith:
          return ParseWith();
        case Kw::kEnd:
        case Kw::kElse:
        case Kw::kUntil:
        case Kw::kExcept:
        case Kw::kFinally:
          return nullptr;
        default:
          Expected("Statement");
      }
    }
    if (at.kind == Tok::kSymbol && at.symbol == Sym::kSemicolon) return nullptr;
    if (at.kind == Tok::kIdent && !scope_->locals.contains(at.folded)) {
      if (at.folded == u"exit") return ParseExit();
      if (at.folded == u"break" || at.folded == u"continue") {
        if (scope_->loop_depth == 0) Fail(Utf16ToUtf8(at.text) + " outside a loop", at);
        Next();
        return Make<JumpStmt>(at, at.folded == u"break" ? Flow::kBreak : Flow::kContinue);
      }
    }
    if (at.kind != Tok::kIdent && (at.kind != Tok::kSymbol || at.symbol != Sym::kLParen)) Expected("Statement");
    // An assignment to the function's own name sets its result.
    ExprPtr target;
    if (at.kind == Tok::kIdent && routine_->is_function && at.folded == routine_->name &&
        PeekAt(1).kind == Tok::kSymbol && PeekAt(1).symbol == Sym::kAssign && !scope_->locals.contains(at.folded)) {
      Next();
      target = MakeLocal(at, routine_->result_slot, routine_->result_type);
    } else {
      target = ParseDesignatorOrExpression();
    }
    if (AcceptSym(Sym::kAssign)) {
      if (!target->IsAssignable()) Fail("Left side cannot be assigned to", at);
      bare_routine_ = nullptr;
      ExprPtr value = ParseExpression();
      const Routine* routine_value = bare_routine_;
      if (StmtPtr append = TryAppend(at, target, value)) return append;
      if (const auto* local = dynamic_cast<const LocalExpr*>(target.get()); local && !routine_value) {
        if (StmtPtr store = MakeTypedStore(*local, value)) {
          store->pos = Pos{at.line, at.column};
          return store;
        }
      }
      auto a = Make<AssignStmt>(at);
      a->target = std::move(target);
      a->value = std::move(value);
      a->routine_value = routine_value;
      if (!routine_value) a->local_target = dynamic_cast<const LocalExpr*>(a->target.get());
      return a;
    }
    if (dynamic_cast<RoutineRefExpr*>(target.get())) Fail("Not enough actual parameters", at);
    auto e = Make<ExprStmt>(at);
    e->expr = std::move(target);
    return e;
  }

  // s := s + x on a text variable appends in place.
  StmtPtr TryAppend(const Token& at, ExprPtr& target, ExprPtr& value) {
    auto* add = dynamic_cast<BinaryExpr*>(value.get());
    if (!add || add->op != BinaryOp::kAdd) return nullptr;
    bool same = false;
    const TypeInfo* type = nullptr;
    if (auto* l = dynamic_cast<LocalExpr*>(target.get())) {
      auto* r = dynamic_cast<LocalExpr*>(add->left.get());
      same = r && r->slot == l->slot;
      type = l->type.get();
    } else if (auto* g = dynamic_cast<GlobalExpr*>(target.get())) {
      auto* r = dynamic_cast<GlobalExpr*>(add->left.get());
      same = r && r->unit == g->unit && r->index == g->index;
      type = g->unit->global_types[g->index].get();
    }
    if (!same || !type || type->kind != TypeKind::kString) return nullptr;
    auto s = Make<AppendStmt>(at);
    s->target = std::move(target);
    s->value = std::move(add->right);
    return s;
  }

  StmtPtr ParseExit() {
    const Token& at = Cur();
    Next();
    auto e = Make<ExitStmt>(at);
    if (AcceptSym(Sym::kLParen)) {
      if (!IsSym(Sym::kRParen)) {
        if (!routine_->is_function) Fail("Exit with a value outside a function", at);
        e->value = ParseExpression();
        e->result_slot = routine_->result_slot;
        e->result_type = routine_->result_type;
      }
      ExpectSym(Sym::kRParen);
    }
    return e;
  }

  StmtPtr ParseIf() {
    const Token& at = Cur();
    Next();
    auto s = Make<IfStmt>(at);
    s->condition = ParseExpression();
    ExpectKw(Kw::kThen, "THEN");
    s->then_branch = ParseStatement();
    if (AcceptKw(Kw::kElse)) s->else_branch = ParseStatement();
    return s;
  }

  StmtPtr ParseCase() {
    const Token& at = Cur();
    Next();
    auto s = Make<CaseStmt>(at);
    s->selector = ParseExpression();
    ExpectKw(Kw::kOf, "OF");
    while (!IsKw(Kw::kElse) && !IsKw(Kw::kEnd)) {
      CaseBranch branch;
      do {
        Variant low = ParseConstantValue(scope_);
        Variant high = low;
        if (AcceptSym(Sym::kDotDot)) high = ParseConstantValue(scope_);
        branch.labels.emplace_back(std::move(low), std::move(high));
      } while (AcceptSym(Sym::kComma));
      ExpectSym(Sym::kColon);
      branch.body = ParseBlockStatement();
      s->branches.push_back(std::move(branch));
      if (!AcceptSym(Sym::kSemicolon)) break;
    }
    if (AcceptKw(Kw::kElse)) {
      auto c = Make<CompoundStmt>(Cur());
      ParseStatementList(c->body);
      s->else_branch = std::move(c);
    }
    ExpectKw(Kw::kEnd, "END");
    return s;
  }

  StmtPtr ParseFor() {
    const Token& at = Cur();
    Next();
    auto s = Make<ForStmt>(at);
    const Token& var = Cur();
    s->variable = ParseDesignatorOrExpression();
    if (!s->variable->IsAssignable() || dynamic_cast<MemberExpr*>(s->variable.get()))
      Fail("For loop control variable must be a simple variable", var);
    if (const auto* local = dynamic_cast<const LocalExpr*>(s->variable.get());
        local && local->type && local->type->kind == TypeKind::kInteger)
      s->counter = local;
    ExpectSym(Sym::kAssign);
    s->from = ParseExpression();
    if (AcceptKw(Kw::kDownto))
      s->down = true;
    else
      ExpectKw(Kw::kTo, "TO");
    s->to = ParseExpression();
    ExpectKw(Kw::kDo, "DO");
    ++scope_->loop_depth;
    s->body = ParseBlockStatement();
    --scope_->loop_depth;
    return s;
  }

  StmtPtr ParseTry() {
    const Token& at = Cur();
    Next();
    auto body = Make<CompoundStmt>(at);
    ParseStatementList(body->body);
    if (AcceptKw(Kw::kFinally)) {
      auto s = Make<TryFinallyStmt>(at);
      s->body = std::move(body);
      auto f = Make<CompoundStmt>(Cur());
      ParseStatementList(f->body);
      s->finally_branch = std::move(f);
      ExpectKw(Kw::kEnd, "END");
      return s;
    }
    ExpectKw(Kw::kExcept, "EXCEPT");
    auto s = Make<TryExceptStmt>(at);
    s->body = std::move(body);
    if (IsIdent(u"on")) {
      while (IsIdent(u"on")) {
        Next();
        ExceptHandler h;
        const Token* var_name = nullptr;
        if (PeekAt(1).kind == Tok::kSymbol && PeekAt(1).symbol == Sym::kColon) {
          var_name = &ExpectIdent();
          ExpectSym(Sym::kColon);
        }
        const Token& class_name = ExpectIdent();
        const HostEntry* e = engine_.FindHostEntry(class_name.folded);
        if (!e || e->kind != HostEntry::Kind::kClass)
          Fail("Unknown exception class: '" + Utf16ToUtf8(class_name.text) + "'", class_name);
        h.cls = e->host_class;
        ExpectKw(Kw::kDo, "DO");
        std::optional<LocalSymbol> shadowed;
        if (var_name) {
          auto type = std::make_shared<TypeInfo>();
          type->kind = TypeKind::kObject;
          type->host_class = h.cls;
          h.slot = AddSlot(*scope_, nullptr);
          auto it = scope_->locals.find(var_name->folded);
          if (it != scope_->locals.end()) shadowed = it->second;
          LocalSymbol sym;
          sym.index = h.slot;
          sym.type = type;
          scope_->locals[var_name->folded] = sym;
        }
        h.body = ParseBlockStatement();
        if (var_name) {
          if (shadowed)
            scope_->locals[var_name->folded] = *shadowed;
          else
            scope_->locals.erase(var_name->folded);
        }
        s->handlers.push_back(std::move(h));
        if (!AcceptSym(Sym::kSemicolon)) break;
      }
      if (AcceptKw(Kw::kElse)) {
        auto c = Make<CompoundStmt>(Cur());
        ParseStatementList(c->body);
        s->else_branch = std::move(c);
      }
    } else {
      auto c = Make<CompoundStmt>(Cur());
      ParseStatementList(c->body);
      s->else_branch = std::move(c);
    }
    ExpectKw(Kw::kEnd, "END");
    return s;
  }

  StmtPtr ParseWith() {
    const Token& at = Cur();
    Next();
    auto s = Make<WithStmt>(at);
    do s->objects.push_back(ParseExpression());
    while (AcceptSym(Sym::kComma));
    ExpectKw(Kw::kDo, "DO");
    scope_->with_depth += static_cast<int>(s->objects.size());
    s->body = ParseBlockStatement();
    scope_->with_depth -= static_cast<int>(s->objects.size());
    return s;
  }

  // --- expressions ------------------------------------------------------------------------
  ExprPtr ParseDesignatorOrExpression() { return ParseExpression(); }

  static bool Foldable(const ExprPtr& e) { return dynamic_cast<const ConstExpr*>(e.get()); }

  ExprPtr Fold(const Token& at, BinaryOp op, ExprPtr l, ExprPtr r) {
    if (Foldable(l) && Foldable(r)) {
      try {
        return Make<ConstExpr>(at,
                               ApplyBinary(op, static_cast<ConstExpr&>(*l).value, static_cast<ConstExpr&>(*r).value));
      } catch (const std::exception& e) {
        Fail(e.what(), at);
      }
    }
    if (ExprPtr typed = MakeTypedBinary(op, l, r)) {
      typed->pos = Pos{at.line, at.column};
      return typed;
    }
    return Make<BinaryExpr>(at, op, std::move(l), std::move(r));
  }

  ExprPtr ParseExpression() {
    Nested nested(*this, Cur());
    ExprPtr left = ParseSimple();
    for (;;) {
      const Token& at = Cur();
      BinaryOp op;
      if (at.kind == Tok::kSymbol) {
        switch (at.symbol) {
          case Sym::kEq:
            op = BinaryOp::kEq;
            break;
          case Sym::kNe:
            op = BinaryOp::kNe;
            break;
          case Sym::kLt:
            op = BinaryOp::kLt;
            break;
          case Sym::kLe:
            op = BinaryOp::kLe;
            break;
          case Sym::kGt:
            op = BinaryOp::kGt;
            break;
          case Sym::kGe:
            op = BinaryOp::kGe;
            break;
          default:
            return left;
        }
        nested.Chain(at);
        Next();
        left = Fold(at, op, std::move(left), ParseSimple());
      } else if (at.kind == Tok::kKeyword && at.keyword == Kw::kIn) {
        nested.Chain(at);
        Next();
        left = Make<InExpr>(at, std::move(left), ParseSimple());
      } else if (at.kind == Tok::kKeyword && (at.keyword == Kw::kIs || at.keyword == Kw::kAs)) {
        const bool cast = at.keyword == Kw::kAs;
        nested.Chain(at);
        Next();
        const Token& name = ExpectIdent();
        const HostEntry* e = engine_.FindHostEntry(name.folded);
        if (!e || e->kind != HostEntry::Kind::kClass)
          Fail("Class name expected: '" + Utf16ToUtf8(name.text) + "'", name);
        left = Make<IsExpr>(at, std::move(left), e->host_class, cast);
      } else {
        return left;
      }
    }
  }

  ExprPtr ParseSimple() {
    Nested nested(*this, Cur());
    ExprPtr left = ParseTerm();
    for (;;) {
      const Token& at = Cur();
      BinaryOp op;
      if (at.kind == Tok::kSymbol && at.symbol == Sym::kPlus)
        op = BinaryOp::kAdd;
      else if (at.kind == Tok::kSymbol && at.symbol == Sym::kMinus)
        op = BinaryOp::kSub;
      else if (at.kind == Tok::kKeyword && at.keyword == Kw::kOr)
        op = BinaryOp::kOr;
      else if (at.kind == Tok::kKeyword && at.keyword == Kw::kXor)
        op = BinaryOp::kXor;
      else
        return left;
      nested.Chain(at);
      Next();
      left = Fold(at, op, std::move(left), ParseTerm());
    }
  }

  ExprPtr ParseTerm() {
    Nested nested(*this, Cur());
    ExprPtr left = ParseFactor();
    for (;;) {
      const Token& at = Cur();
      BinaryOp op;
      if (at.kind == Tok::kSymbol && at.symbol == Sym::kStar)
        op = BinaryOp::kMul;
      else if (at.kind == Tok::kSymbol && at.symbol == Sym::kSlash)
        op = BinaryOp::kDivide;
      else if (at.kind == Tok::kKeyword && at.keyword == Kw::kDiv)
        op = BinaryOp::kIntDiv;
      else if (at.kind == Tok::kKeyword && at.keyword == Kw::kMod)
        op = BinaryOp::kMod;
      else if (at.kind == Tok::kKeyword && at.keyword == Kw::kAnd)
        op = BinaryOp::kAnd;
      else if (at.kind == Tok::kKeyword && at.keyword == Kw::kShl)
        op = BinaryOp::kShl;
      else if (at.kind == Tok::kKeyword && at.keyword == Kw::kShr)
        op = BinaryOp::kShr;
      else
        return left;
      nested.Chain(at);
      Next();
      left = Fold(at, op, std::move(left), ParseFactor());
    }
  }

  ExprPtr ParseUnary(const Token& at, UnaryOp op) {
    Nested nested(*this, at);
    ExprPtr operand = ParseFactor();
    if (auto* c = dynamic_cast<ConstExpr*>(operand.get())) {
      try {
        if (op == UnaryOp::kNeg) return Make<ConstExpr>(at, Negate(c->value));
        if (op == UnaryOp::kNot) return Make<ConstExpr>(at, LogicalNot(c->value));
        return operand;
      } catch (const std::exception& e) {
        Fail(e.what(), at);
      }
    }
    if (ExprPtr typed = MakeTypedUnary(op, operand)) {
      typed->pos = Pos{at.line, at.column};
      return typed;
    }
    return Make<UnaryExpr>(at, op, std::move(operand));
  }

  ExprPtr ParseFactor() {
    const Token& at = Cur();
    switch (at.kind) {
      case Tok::kInteger: {
        Next();
        const uint64_t v = at.integer;
        if (v <= 0x7FFFFFFFu) return Make<ConstExpr>(at, Variant(static_cast<int32_t>(v)));
        if (v <= 0xFFFFFFFFu) return Make<ConstExpr>(at, Variant(static_cast<uint32_t>(v)));
        return Make<ConstExpr>(at, Variant(static_cast<int64_t>(v)));
      }
      case Tok::kFloat:
        Next();
        return Make<ConstExpr>(at, Variant(at.real));
      case Tok::kString:
        Next();
        return ParsePostfix(Make<ConstExpr>(at, Variant(at.text)));
      case Tok::kKeyword:
        if (at.keyword == Kw::kNot) {
          Next();
          return ParseUnary(at, UnaryOp::kNot);
        }
        if (at.keyword == Kw::kNil) {
          Next();
          return Make<ConstExpr>(at, Variant(ObjectRef()));
        }
        break;
      case Tok::kSymbol:
        if (at.symbol == Sym::kMinus) {
          Next();
          return ParseUnary(at, UnaryOp::kNeg);
        }
        if (at.symbol == Sym::kPlus) {
          Next();
          return ParseUnary(at, UnaryOp::kPlus);
        }
        if (at.symbol == Sym::kLParen) {
          Next();
          ExprPtr inner = ParseExpression();
          ExpectSym(Sym::kRParen);
          return ParsePostfix(std::move(inner));
        }
        if (at.symbol == Sym::kLBracket) return ParseSetLiteral();
        if (at.symbol == Sym::kAt) {
          Next();
          const Token& name = ExpectIdent();
          const Routine* r = FindRoutine(name.folded);
          if (!r) Fail("Routine name expected after '@'", name);
          return Make<RoutineRefExpr>(at, r);
        }
        break;
      case Tok::kIdent:
        return ParseDesignator();
      default:
        break;
    }
    Expected("Expression");
  }

  ExprPtr ParseSetLiteral() {
    const Token& at = Cur();
    Next();
    auto s = Make<SetExpr>(at);
    bool all_constant = true;
    if (!IsSym(Sym::kRBracket)) {
      do {
        SetElement e;
        e.low = ParseExpression();
        if (AcceptSym(Sym::kDotDot)) e.high = ParseExpression();
        all_constant = all_constant && Foldable(e.low) && !e.high;
        s->elements.push_back(std::move(e));
      } while (AcceptSym(Sym::kComma));
    }
    ExpectSym(Sym::kRBracket);
    (void)all_constant;
    return s;
  }

  const Routine* FindRoutine(const std::u16string& folded) {
    auto it = unit_->symbols.find(folded);
    if (it != unit_->symbols.end() && it->second.kind == Symbol::Kind::kRoutine) return it->second.routine;
    for (Unit* used : unit_->uses) {
      auto u = used->symbols.find(folded);
      if (u != used->symbols.end() && u->second.kind == Symbol::Kind::kRoutine) return u->second.routine;
    }
    return nullptr;
  }

  std::vector<ExprPtr> ParseArgumentList() {
    std::vector<ExprPtr> args;
    ExpectSym(Sym::kLParen);
    if (!IsSym(Sym::kRParen)) {
      do args.push_back(ParseExpression());
      while (AcceptSym(Sym::kComma));
    }
    ExpectSym(Sym::kRParen);
    return args;
  }

  std::vector<ExprPtr> ParseIndexList() {
    std::vector<ExprPtr> indexes;
    ExpectSym(Sym::kLBracket);
    do indexes.push_back(ParseExpression());
    while (AcceptSym(Sym::kComma));
    ExpectSym(Sym::kRBracket);
    return indexes;
  }

  ExprPtr ParseDesignator() {
    const Token& at = Cur();
    if (scope_->with_depth > 0 && !scope_->locals.contains(at.folded)) {
      // Inside "with" the name may be a member of a with-object: decided when it runs.
      auto w = Make<WithNameExpr>(at);
      w->depth = scope_->with_depth;
      w->access.folded = at.folded;
      w->access.display = Utf16ToUtf8(at.text);
      const size_t after_name = pos_ + 1;
      Next();
      if (IsSym(Sym::kLParen)) {
        w->access.has_args = true;
        w->access.args = ParseArgumentList();
      }
      if (IsSym(Sym::kLBracket)) w->access.indexes = ParseIndexList();
      const size_t end = pos_;
      pos_ = after_name - 1;
      try {
        w->fallback = ParseNameHead(/*quiet_unknown=*/true);
        if (w->fallback && IsSym(Sym::kLBracket)) {
          auto ix = Make<IndexExpr>(at);
          ix->base = std::move(w->fallback);
          ix->indexes = ParseIndexList();
          w->fallback = std::move(ix);
        }
      } catch (const CompileError&) {
        w->fallback = nullptr;
      }
      pos_ = end;
      return ParsePostfix(std::move(w));
    }
    return ParsePostfix(ParseNameHead(false));
  }

  // The first name of a designator, with its call arguments. Null when the name is unknown
  // and quiet_unknown is set.
  ExprPtr ParseNameHead(bool quiet_unknown) {
    const Token& at = Cur();
    const std::u16string& folded = at.folded;
    Next();
    bare_routine_ = nullptr;
    auto local = scope_->locals.find(folded);
    if (local != scope_->locals.end()) {
      const LocalSymbol& s = local->second;
      switch (s.kind) {
        case LocalSymbol::Kind::kSlot:
          return MakeLocal(at, s.index, s.type);
        case LocalSymbol::Kind::kRef:
          return Make<RefExpr>(at, s.index, s.type);
        case LocalSymbol::Kind::kConstant:
          return Make<ConstExpr>(at, s.value);
      }
    }
    if (const Symbol* s = FindUnitSymbol(folded)) return FromSymbol(at, *s);
    // UnitName.Symbol
    for (Unit* used : unit_->uses) {
      if (used->name == folded && IsSym(Sym::kDot)) {
        Next();
        const Token& member = ExpectIdent();
        auto it = used->symbols.find(member.folded);
        if (it == used->symbols.end()) Fail("Undeclared identifier: '" + Utf16ToUtf8(member.text) + "'", member);
        return FromSymbol(member, it->second);
      }
    }
    if (const HostEntry* e = engine_.FindHostEntry(folded)) return FromHostEntry(at, *e);
    if (TypeRef t = BuiltinType(folded)) return ParseTypeCast(at, t);
    if (quiet_unknown) return nullptr;
    // A name left for run time can only be a component or a host name without arguments: one
    // called with arguments is a misspelt routine, and reporting it here names the real cause.
    if (engine_.has_forms() && !IsSym(Sym::kLParen)) {
      auto late = Make<LateNameExpr>(at);
      late->folded = folded;
      late->display = Utf16ToUtf8(at.text);
      return late;
    }
    Fail("Undeclared identifier: '" + Utf16ToUtf8(at.text) + "'", at);
  }

  const Symbol* FindUnitSymbol(const std::u16string& folded) {
    auto it = unit_->symbols.find(folded);
    if (it != unit_->symbols.end()) return &it->second;
    for (Unit* used : unit_->uses) {
      auto u = used->symbols.find(folded);
      if (u != used->symbols.end()) return &u->second;
    }
    return nullptr;
  }

  Unit* OwnerOf(const Symbol& s) {
    for (auto& [name, symbol] : unit_->symbols)
      if (&symbol == &s) return unit_.get();
    for (Unit* used : unit_->uses)
      for (auto& [name, symbol] : used->symbols)
        if (&symbol == &s) return used;
    return unit_.get();
  }

  ExprPtr FromSymbol(const Token& at, const Symbol& s) {
    switch (s.kind) {
      case Symbol::Kind::kGlobal:
        return Make<GlobalExpr>(at, OwnerOf(s), s.index);
      case Symbol::Kind::kConstant:
        return Make<ConstExpr>(at, s.value);
      case Symbol::Kind::kType:
        return ParseTypeCast(at, s.type);
      case Symbol::Kind::kRoutine:
        return ParseRoutineCall(at, *s.routine);
    }
    return nullptr;
  }

  ExprPtr ParseTypeCast(const Token& at, const TypeRef& type) {
    if (!IsSym(Sym::kLParen)) Fail("Expression expected but type name found", at);
    auto args = ParseArgumentList();
    if (args.size() != 1) Fail("A type cast takes one value", at);
    // A cast converts like an assignment to a variable of the type.
    auto fn = std::make_shared<HostFunction>();
    fn->name = "cast";
    fn->min_args = fn->max_args = 1;
    fn->body = [type](CallContext&, Args& a) { return ConvertTo(*type, std::move(a[0])); };
    return Make<HostCallExpr>(at, fn, std::move(args));
  }

  ExprPtr ParseRoutineCall(const Token& at, const Routine& routine) {
    std::vector<ExprPtr> args;
    const bool has_parens = IsSym(Sym::kLParen);
    const Token& args_at = Cur();
    if (has_parens) args = ParseArgumentList();
    // A routine with parameters named without arguments is the routine itself (an event
    // handler being assigned).
    if (!has_parens && routine.min_args() > 0) return Make<RoutineRefExpr>(at, &routine);
    if (args.size() > routine.params.size()) Fail("Too many actual parameters", args_at);
    if (args.size() < routine.min_args()) Fail("Not enough actual parameters", args_at);
    for (size_t i = 0; i < args.size(); ++i) {
      if (!routine.params[i].by_reference()) continue;
      if (!args[i]->IsAssignable()) Fail("Types of actual and formal var parameters must be identical", args_at);
      NoteVarArgument(routine, i, *args[i]);
    }
    auto call = Make<CallExpr>(at, &routine, std::move(args));
    if (!has_parens && routine.params.empty()) bare_routine_ = &routine;
    return call;
  }

  ExprPtr FromHostEntry(const Token& at, const HostEntry& e) {
    switch (e.kind) {
      case HostEntry::Kind::kFunction: {
        std::vector<ExprPtr> args;
        const Token& args_at = Cur();
        if (IsSym(Sym::kLParen)) args = ParseArgumentList();
        const HostFunction& f = *e.function;
        if (static_cast<int>(args.size()) < f.min_args) Fail("Not enough actual parameters", args_at);
        if (f.max_args != kAnyCount && static_cast<int>(args.size()) > f.max_args)
          Fail("Too many actual parameters", args_at);
        for (size_t i = 0; i < args.size() && i < 32; ++i)
          if ((f.var_params >> i & 1u) && !args[i]->IsAssignable())
            Fail("Types of actual and formal var parameters must be identical", args_at);
        return Make<HostCallExpr>(at, e.function, std::move(args));
      }
      case HostEntry::Kind::kConstant:
      case HostEntry::Kind::kObject:
        return Make<ConstExpr>(at, e.value);
      case HostEntry::Kind::kClass:
        if (IsSym(Sym::kLParen)) {  // TStringList(obj): a class cast
          auto args = ParseArgumentList();
          if (args.size() != 1) Fail("A type cast takes one value", at);
          return Make<IsExpr>(at, std::move(args[0]), e.host_class, true);
        }
        return Make<ConstExpr>(at, e.value);
      case HostEntry::Kind::kType:
        return ParseTypeCast(at, e.type);
    }
    return nullptr;
  }

  static bool InPlace(const IndexExpr& ix) {
    for (const auto& index : ix.indexes)
      if (!IsPlain(*index)) return false;
    const Expr& base = *ix.base;
    if (const auto* inner = dynamic_cast<const IndexExpr*>(&base)) return inner->in_place;
    return dynamic_cast<const LocalExpr*>(&base) || dynamic_cast<const RefExpr*>(&base) ||
           dynamic_cast<const GlobalExpr*>(&base);
  }

  ExprPtr ParsePostfix(ExprPtr base) {
    for (;;) {
      const Token& at = Cur();
      if (AcceptSym(Sym::kDot)) {
        const Token& name = ExpectIdent();
        auto m = Make<MemberExpr>(name);
        m->object = std::move(base);
        m->access.folded = name.folded;
        m->access.display = Utf16ToUtf8(name.text);
        if (IsSym(Sym::kLParen)) {
          m->access.has_args = true;
          m->access.args = ParseArgumentList();
        }
        if (IsSym(Sym::kLBracket)) m->access.indexes = ParseIndexList();
        base = std::move(m);
        bare_routine_ = nullptr;
      } else if (IsSym(Sym::kLBracket)) {
        auto ix = Make<IndexExpr>(at);
        ix->base = std::move(base);
        ix->indexes = ParseIndexList();
        ix->in_place = InPlace(*ix);
        if (ix->in_place) ix->inner = dynamic_cast<const IndexExpr*>(ix->base.get());
        base = std::move(ix);
        bare_routine_ = nullptr;
      } else if (AcceptSym(Sym::kCaret)) {
        // Dereferencing is implicit for object references.
      } else {
        return base;
      }
    }
  }

  struct LocalInitialiser {
    Routine* routine;
    int slot;
    Variant value;
  };

  Engine& engine_;
  std::string label_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int nesting_ = 0;  // open statements, parentheses, unary operators and chained operators
  std::unique_ptr<Unit> unit_;
  std::vector<PendingBody> pending_;
  std::unique_ptr<Scope> main_scope_;
  std::unordered_set<const Routine*> defined_;
  std::vector<LocalInitialiser> local_initialisers_;
  Scope* scope_ = nullptr;
  Routine* routine_ = nullptr;
  const Routine* bare_routine_ = nullptr;
  bool in_interface_ = false;
  bool found_untyped_ = false;  // this pass over the bodies found new untyped variables
};

}  // namespace

size_t Routine::min_args() const {
  size_t n = 0;
  for (const Param& p : params)
    if (!p.has_default)
      ++n;
    else
      break;
  return n;
}

std::unique_ptr<Unit> CompileUnit(std::u16string_view source, const std::string& unit_label, Engine& engine) {
  return Compiler(source, unit_label, engine).Run();
}

}  // namespace kestrune::scripter

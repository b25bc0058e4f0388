/*
 * Reads a unit's heading, uses clauses, declarations and routine headings in one pass, handing
 * each to the lowering as it goes. Routine and main-block bodies are only skipped at that stage:
 * each is queued in pending_ with its scope and the position of its first token. CompileBodies
 * later rewinds pos_ to each queued body and parses its statements, and it reads every body again
 * whenever a pass finds new untyped slots. Errors go through Fail, with messages built by Expected
 * from the current token.
 */
#include "platform/scripter/compiler_parser.h"

#include "base/text.h"
#include "platform/scripter/compiler.h"

namespace kestrune::scripter {
namespace {

// Names a token for an error message: symbols and words are quoted, while strings and numbers are
// given only by their kind, so a message never repeats a literal.
std::string Describe(const Token& t) {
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

}  // namespace

// Always reports at the current token, e.g. Expected("Type") at a ';' gives "Type expected but ';'
// found".
void Parser::Expected(const std::string& what) const {
  Fail(what + " expected but " + Describe(Cur()) + " found", Cur());
}

void Parser::ExpectedQuoted(const char* text) const { Expected(std::string("'") + text + "'"); }

void Parser::FailTooDeep(const Token& at) const {
  Fail("Nesting deeper than " + std::to_string(kMaxNesting) + " levels", at);
}

// Keeps the source spelling (text, not folded) and joins the parts with dots, e.g. "Vcl.Forms".
std::u16string Parser::ParseDottedName() {
  std::u16string full = ExpectIdent().text;
  while (AcceptSym(Sym::kDot)) full += u"." + ExpectIdent().text;
  return full;
}

// --- declarations ---------------------------------------------------------------------------

void Parser::ParseHeaderAndDeclarations() {
  // The program or unit heading is optional; without it the unit keeps whatever name the lowering
  // started with.
  if (IsKw(Kw::kProgram) || IsKw(Kw::kUnit)) {
    Next();
    lower_.NameUnit(ParseDottedName());
    ExpectSym(Sym::kSemicolon);
  }
  // ParseDeclaration returns true once the main block or the end of the unit has been reached, so
  // the loop itself has an empty body.
  while (!ParseDeclaration()) {
  }
}

bool Parser::ParseDeclaration() {
  // The section flag is read by ParseDirectives: a heading in the interface section counts as
  // forward and gets no body there.
  if (AcceptKw(Kw::kInterface)) {
    in_interface_ = true;
  } else if (AcceptKw(Kw::kImplementation)) {
    in_interface_ = false;
  } else if (IsKw(Kw::kUses)) {
    ParseUses();
  } else if (AtSection()) {
    ParseSection(nullptr);
  } else if (AtRoutine()) {
    ParseRoutine();
  } else if (IsKw(Kw::kBegin) || IsKw(Kw::kInitialization)) {
    ParseMainBlock();
    return true;
  } else if (AcceptKw(Kw::kEnd)) {
    // A plain "end." still makes a main block, with no body queued for it.
    ExpectSym(Sym::kDot);
    lower_.MakeMainBlock(Cur());
    return true;
  } else if (Cur().kind == Tok::kEnd) {
    // A unit of declarations only may end without "end.".
    lower_.MakeMainBlock(Cur());
    return true;
  } else {
    Expected("Declaration");
  }
  return false;
}

void Parser::ParseMainBlock() {
  const bool is_begin = IsKw(Kw::kBegin);
  // The main block's scope is queued together with pos_ taken before any token is consumed, so
  // CompileBody starts again at "begin" or "initialization".
  pending_.push_back({lower_.MakeMainBlock(Cur()), pos_});
  if (is_begin) {
    SkipBlock();
  } else {
    // Steps past "initialization", skips statements up to "finalization", then skips that section
    // up to "end".
    Next();
    SkipStatementsTo(/*stop_at_finalization=*/true);
    if (AcceptKw(Kw::kFinalization)) SkipStatementsTo(/*stop_at_finalization=*/false);
    ExpectKw(Kw::kEnd, "END");
  }
  ExpectSym(Sym::kDot);
}

void Parser::SkipStatementsTo(bool stop_at_finalization) {
  // Steps over nested blocks whole, so an inner "end" never stops the skip; end of file also stops
  // it and leaves the error to ExpectKw.
  while (!IsKw(Kw::kEnd) && !(stop_at_finalization && IsKw(Kw::kFinalization)) && Cur().kind != Tok::kEnd) {
    if (AtBlock())
      SkipBlock();
    else
      Next();
  }
}

// Expects to start on a block opener. Openers and "record" (which also closes with "end") raise
// the depth, each "end" lowers it, and the loop stops after the matching end, e.g. "begin begin
// end end" goes 1, 2, 1, 0. At end of file it fails at the start token.
void Parser::SkipBlock() {
  const Token start = Cur();
  int depth = 0;
  do {
    if (Cur().kind == Tok::kEnd) Fail("'END' expected but end of file found", start);
    if (AtBlock() || IsKw(Kw::kRecord))
      ++depth;
    else if (IsKw(Kw::kEnd))
      --depth;
    Next();
  } while (depth > 0);
}

void Parser::ParseUses() {
  Next();
  do {
    // The first name token is kept for UseUnit's errors, before ParseDottedName consumes it.
    const Token& name = Cur();
    lower_.UseUnit(name, ParseDottedName());
    if (AcceptKw(Kw::kIn)) {
      // An "in 'file'" clause must be a string and is then ignored.
      if (Cur().kind != Tok::kString) Expected("String constant");
      Next();
    }
  } while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kSemicolon);
}

void Parser::ParseSection(Scope* scope) {
  const Kw kind = Cur().keyword;
  Next();
  while (Cur().kind == Tok::kIdent) {
    // The section keyword picks the reader for every entry; the loop runs while an identifier
    // follows, and any keyword other than const or type reads variables.
    if (kind == Kw::kConst)
      ParseConstant(scope);
    else if (kind == Kw::kType)
      ParseTypeDeclaration(scope);
    else
      ParseVariables(scope);
  }
}

void Parser::ParseConstant(Scope* scope) {
  const Token& name = ExpectIdent();
  TypeRef type;
  if (AcceptSym(Sym::kColon)) type = ParseType(scope);
  ExpectSym(Sym::kEq);
  Variant value = ParseConstantValue(scope);
  // A typed constant is converted to its type before it is declared.
  if (type) value = ConvertTo(*type, value);
  lower_.DeclareConstant(scope, name, std::move(value));
  ExpectSym(Sym::kSemicolon);
}

void Parser::ParseTypeDeclaration(Scope* scope) {
  const Token& name = ExpectIdent();
  ExpectSym(Sym::kEq);
  lower_.DeclareType(name, ParseType(scope));
  ExpectSym(Sym::kSemicolon);
}

void Parser::ParseVariables(Scope* scope) {
  std::vector<const Token*> names;
  do names.push_back(&ExpectIdent());
  while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kColon);
  TypeRef type = ParseType(scope);
  // All names in the group share one type and one initial value, which is the type's default when
  // no "= value" follows.
  Variant initial = DefaultValue(*type);
  if (AcceptSym(Sym::kEq)) initial = ConvertTo(*type, ParseConstantValue(scope));
  ExpectSym(Sym::kSemicolon);
  lower_.DeclareVariables(scope, names, type, initial);
}

TypeRef Parser::ParseType(Scope* scope) {
  const Token& at = Cur();
  if (AcceptKw(Kw::kArray)) return ParseArrayType(at, scope);
  if (AcceptKw(Kw::kSet)) {
    ExpectKw(Kw::kOf, "OF");
    // The set's element type is read only to consume it; every set is a variant.
    ParseType(scope);
    return MakeType(TypeKind::kVariant);
  }
  if (IsKw(Kw::kRecord)) Fail("Record types are not supported", at);
  if (IsKw(Kw::kClass)) Fail("Class declarations are not supported", at);
  if (AcceptSym(Sym::kLParen)) return ParseEnumeration(scope);
  // Type names are tried before subranges, so an identifier that names a type is never read as a
  // constant bound.
  TypeRef named = Cur().kind == Tok::kIdent ? lower_.FindTypeName(Cur().folded) : nullptr;
  if (named) {
    Next();
    if (AcceptSym(Sym::kLBracket)) {  // string[20]
      // A length such as string[20] is read and thrown away.
      ParseConstantValue(scope);
      ExpectSym(Sym::kRBracket);
    }
    return named;
  }
  if (TypeRef subrange = TryParseSubrange(scope)) return subrange;
  if (Cur().kind == Tok::kIdent) Fail("Unknown type: '" + Utf16ToUtf8(Cur().text) + "'", at);
  Expected("Type");
}

TypeRef Parser::ParseArrayType(const Token& at, Scope* scope) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (AcceptSym(Sym::kLBracket)) {
    do {
      const int64_t low = ParseConstantValue(scope).ToInt64();
      ExpectSym(Sym::kDotDot);
      const int64_t high = ParseConstantValue(scope).ToInt64();
      // Allows at most 2^24 elements per dimension: [0..16777215] passes, [0..16777216] fails.
      if (high < low || high - low >= (1 << 24)) Fail("Invalid array bounds", at);
      ranges.emplace_back(low, high);
    } while (AcceptSym(Sym::kComma));
    ExpectSym(Sym::kRBracket);
  }
  ExpectKw(Kw::kOf, "OF");
  // "array of const" holds variants; without brackets, ranges stays empty.
  TypeRef element = AcceptKw(Kw::kConst) ? MakeType(TypeKind::kVariant) : ParseType(scope);
  return lower_.ArrayType(ranges, std::move(element));
}

// (a, b, c): integer constants 0, 1, 2.
TypeRef Parser::ParseEnumeration(Scope* scope) {
  // Each name becomes an Int32 constant in the given scope, counting up from zero; the type itself
  // is plain integer.
  int64_t ordinal = 0;
  do lower_.DeclareConstant(scope, ExpectIdent(), Variant(static_cast<int32_t>(ordinal++)));
  while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kRParen);
  return MakeType(TypeKind::kInteger);
}

TypeRef Parser::TryParseSubrange(Scope* scope) {
  // Guessing is limited to tokens that can start a constant. A CompileError or a missing ".."
  // rewinds pos_ and returns null, so ParseType reports the error at the type.
  if (Cur().kind != Tok::kInteger && !IsSym(Sym::kMinus) && Cur().kind != Tok::kIdent) return nullptr;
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
  return nullptr;
}

Variant Parser::ParseConstantValue(Scope* scope) {
  const Token& at = Cur();
  // While the context lives, only the names of scope (or the unit's, when null) are visible; it
  // restores the previous scope on return.
  Lowering::ConstantContext context(lower_, scope);
  return lower_.ConstantValue(at, ParseExpression());
}

void Parser::ParseRoutine() {
  Lowering::RoutineHeading heading;
  heading.keyword = &Cur();
  heading.is_function = IsKw(Kw::kFunction);
  Next();
  const Token& name = ExpectIdent();
  heading.folded = name.folded;
  // "procedure TForm1.Button1Click": a method of a form class; the last name counts.
  heading.display = name.text;
  while (AcceptSym(Sym::kDot)) {
    const Token& part = ExpectIdent();
    heading.folded = part.folded;
    heading.display = part.text;
  }
  // The first name token is used for errors, while the lookup uses the last part of a dotted name.
  Routine* earlier = lower_.RoutineToDefine(name, heading.folded);
  // This is set before the paren is consumed, so "()" counts as having parameters even though none
  // are read.
  heading.has_params = IsSym(Sym::kLParen);
  if (AcceptSym(Sym::kLParen)) {
    if (!IsSym(Sym::kRParen)) {
      do ParseParamGroup(heading.params);
      while (AcceptSym(Sym::kSemicolon));
    }
    ExpectSym(Sym::kRParen);
  }
  // The result type is resolved with the unit's names only.
  if (heading.is_function && AcceptSym(Sym::kColon)) heading.result_type = ParseType(nullptr);
  ExpectSym(Sym::kSemicolon);
  Routine* routine = lower_.DeclareRoutine(earlier, std::move(heading));
  // A forward or external heading has no body here.
  if (ParseDirectives(*routine)) return;

  std::unique_ptr<Scope> scope = lower_.DefineRoutine(*routine);
  while (AtSection()) ParseSection(scope.get());
  // A routine's declarations may be followed only by its body.
  if (AtRoutine()) Fail("Nested routines are not supported", Cur());
  if (!IsKw(Kw::kBegin)) Expected("'BEGIN'");
  // The body is queued with its scope and skipped; CompileBodies parses it later.
  pending_.push_back({std::move(scope), pos_});
  SkipBlock();
  ExpectSym(Sym::kSemicolon);
}

bool Parser::ParseDirectives(Routine& routine) {
  // Inside the interface section every heading starts out as forward.
  bool forward = in_interface_;
  for (;;) {
    if (AcceptKw(Kw::kForward)) {
      forward = true;
      ExpectSym(Sym::kSemicolon);
    } else if (AcceptKw(Kw::kExternal)) {
      ParseExternal(routine);
      return true;
    } else if (IsIdent(u"stdcall") || IsIdent(u"cdecl") || IsIdent(u"register") || IsIdent(u"pascal") ||
               IsIdent(u"safecall") || IsIdent(u"overload")) {
      Next();
      ExpectSym(Sym::kSemicolon);
    } else {
      return forward;
    }
  }
}

// external 'library' [name 'entry'];
void Parser::ParseExternal(Routine& routine) {
  if (Cur().kind != Tok::kString) Expected("Library name");
  std::string library = Utf16ToUtf8(Cur().text);
  Next();
  // Without "name 'entry'", the entry defaults to the routine's display name, the last part of a
  // dotted name.
  std::string entry = routine.display_name;
  if (IsIdent(u"name")) {
    Next();
    if (Cur().kind != Tok::kString) Expected("String constant");
    entry = Utf16ToUtf8(Cur().text);
    Next();
  }
  lower_.MakeExternal(routine, std::move(library), std::move(entry));
  ExpectSym(Sym::kSemicolon);
}

void Parser::ParseParamGroup(std::vector<Param>& params) {
  ParamMode mode = ParamMode::kValue;
  if (AcceptKw(Kw::kConst)) {
    mode = ParamMode::kConst;
  } else if (AcceptKw(Kw::kVar)) {
    mode = ParamMode::kVar;
  } else if (IsIdent(u"out") && PeekAt(1).kind == Tok::kIdent) {
    // "out" is a directive, not a reserved word: a routine may be called Out.
    Next();
    mode = ParamMode::kOut;
  }
  const size_t first = params.size();
  do {
    Param p;
    p.name = ExpectIdent().text;
    p.mode = mode;
    params.push_back(std::move(p));
  } while (AcceptSym(Sym::kComma));
  TypeRef type;
  // One mode, type and default apply to the whole group; the type stays null when no ": type" is
  // given.
  if (AcceptSym(Sym::kColon)) type = ParseType(nullptr);
  for (size_t i = first; i < params.size(); ++i) params[i].type = type;
  if (!AcceptSym(Sym::kEq)) return;
  Variant value = ParseConstantValue(nullptr);
  // A default is converted to the type only when there is one.
  if (type) value = ConvertTo(*type, value);
  for (size_t i = first; i < params.size(); ++i) {
    params[i].has_default = true;
    params[i].default_value = value;
  }
}

// --- the passes over the bodies -------------------------------------------------------------

void Parser::CompileBodies() {
  std::vector<size_t> slot_counts;
  slot_counts.reserve(pending_.size());
  // Records each routine's slot count from its declarations before any body is read; DropBody gets
  // this count before the bodies are read again.
  for (auto& pending : pending_) slot_counts.push_back(pending.scope->routine->slot_types.size());
  for (;;) {
    lower_.StartBodiesPass();
    // The untyped slots found so far remain in the scopes, so each repeat compiles with them.
    for (auto& pending : pending_) CompileBody(pending);
    if (!lower_.FoundUntyped()) return;
    for (size_t i = 0; i < pending_.size(); ++i) lower_.DropBody(*pending_[i].scope->routine, slot_counts[i]);
  }
}

void Parser::CompileBody(PendingBody& pending) {
  // Rewinds to the token saved when the body was skipped.
  pos_ = pending.begin_token;
  const Token& at = Cur();
  // The initial-value statements for locals come before the body's own statements.
  std::vector<StmtPtr> body = lower_.EnterBody(*pending.scope, at);
  if (AcceptKw(Kw::kInitialization)) {
    ParseStatementList(body);
    // A finalization section is accepted and not run: nothing unloads a unit here.
  } else {
    ExpectKw(Kw::kBegin, "BEGIN");
    ParseStatementList(body);
    ExpectKw(Kw::kEnd, "END");
  }
  lower_.FinishBody(at, std::move(body));
}

std::unique_ptr<Unit> CompileUnit(std::u16string_view source, const std::string& unit_label, Engine& engine) {
  // Builds a parser over the source for this engine and returns the unit its Run gives.
  return Parser(source, unit_label, engine).Run();
}

}  // namespace kestrune::scripter

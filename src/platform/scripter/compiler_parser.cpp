// The grammar side of the compiler: a recursive-descent reader of the tokens that hands every
// construct to the lowering (compiler_lowering.h) as it reads it. Declarations are read first,
// bodies skipped; the bodies are read afterwards, once every routine of the unit is known.
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/scripter/compiler.h"
#include "platform/scripter/compiler_lowering.h"
#include "platform/scripter/lexer.h"
#include "platform/scripter/names.h"

namespace kestrune::scripter {
namespace {

// A body to read once the declarations are: its scope (and routine), where it starts.
struct PendingBody {
  // Owns the body's scope; CompileBodies reads its routine's slot_types size before compiling
  // anything.
  std::unique_ptr<Scope> scope;
  // Index in tokens_ of the body's begin or initialization keyword; CompileBody rewinds pos_ to
  // it.
  size_t begin_token;
};

// Reads a unit in two passes. Run reads every declaration while skipping each body and queueing a
// PendingBody, then CompileBodies rewinds to each queued position and reads the statements,
// handing everything to lower_.
class Parser {
 public:
  // The whole source is tokenized at construction, and the label is passed to both the lexer and
  // the lowering.
  Parser(std::u16string_view source, const std::string& label, Engine& engine)
      : tokens_(Tokenize(source, label)), lower_(engine, label) {}

  // Because bodies are read only after all declarations, a body can call a routine declared
  // further down the unit.
  std::unique_ptr<Unit> Run() {
    ParseHeaderAndDeclarations();
    CompileBodies();
    return lower_.TakeUnit();
  }

 private:
  // --- tokens -----------------------------------------------------------------------------
  const Token& Cur() const { return tokens_[pos_]; }
  // Lookahead is clamped to the last token: at the final position, PeekAt(1) returns that same
  // token instead of reading past the vector.
  const Token& PeekAt(size_t ahead) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  void Next() {
    // Next never moves past the last token, so at the end Cur keeps returning it and loops that
    // test for Tok::kEnd see it.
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
  // Reports through the lowering at the given token; it does not return.
  [[noreturn]] void Fail(const std::string& message, const Token& at) const { lower_.Fail(message, at); }
  // The failures are out of line, so that the checks stay small enough to inline.
  [[noreturn]] void Expected(const std::string& what) const;
  [[noreturn]] void ExpectedQuoted(const char* text) const;
  void ExpectSym(Sym s) {
    // The message quotes the symbol's text, as given by SymbolText.
    if (!AcceptSym(s)) ExpectedQuoted(SymbolText(s));
  }
  void ExpectKw(Kw k, const char* text) {
    if (!AcceptKw(k)) ExpectedQuoted(text);
  }
  // Returns a reference into tokens_, which this class never changes after construction.
  const Token& ExpectIdent() {
    if (Cur().kind != Tok::kIdent) Expected("Identifier");
    const Token& t = Cur();
    Next();
    return t;
  }
  // Ident {"." Ident}, as written.
  std::u16string ParseDottedName();
  bool AtSection() const { return IsKw(Kw::kConst) || IsKw(Kw::kVar) || IsKw(Kw::kType); }
  bool AtRoutine() const { return IsKw(Kw::kProcedure) || IsKw(Kw::kFunction); }
  // The keywords that open a block closed by end; the skipping code uses them to match nesting.
  bool AtBlock() const { return IsKw(Kw::kBegin) || IsKw(Kw::kCase) || IsKw(Kw::kTry); }

  // Nesting is bounded, as the parser recurses and the tree is run and freed by recursion: one
  // level per statement, parenthesis or unary operator being parsed, and one per operator chained
  // in an expression (a + b + c is as deep as ((a + b) + c)).
  static constexpr int kMaxNesting = 1000;
  void EnterNesting(const Token& at) {
    // The check comes before the increment: with a limit of 1000, the 1001st open level fails at
    // its token.
    if (nesting_ + 1 > kMaxNesting) FailTooDeep(at);
    ++nesting_;
  }
  [[noreturn]] void FailTooDeep(const Token& at) const;
  // Scoped guard for one nesting level plus any chained operator levels; it cannot be copied, so
  // each level is released exactly once.
  class Nested {
   public:
    Nested(Parser& parser, const Token& at) : parser_(parser) { parser_.EnterNesting(at); }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    // Releases its own level and every level added by Chain.
    ~Nested() { parser_.nesting_ -= 1 + chained_; }
    // One more operator of this chain.
    void Chain(const Token& at) {
      parser_.EnterNesting(at);
      ++chained_;
    }

   private:
    Parser& parser_;
    // Number of operator levels this guard added beyond its own.
    int chained_ = 0;
  };

  // --- declarations -----------------------------------------------------------------------
  void ParseHeaderAndDeclarations();
  // True once the main block (or the unit's end) was read.
  bool ParseDeclaration();
  void ParseMainBlock();
  // Skips statements up to `end` or `finalization`, blocks included.
  void SkipStatementsTo(bool stop_at_finalization);
  // Skips a begin/try/case ... end block, nesting included.
  void SkipBlock();
  void ParseUses();
  // const / var / type sections at unit level (scope null) or in a routine.
  void ParseSection(Scope* scope);
  void ParseConstant(Scope* scope);
  void ParseTypeDeclaration(Scope* scope);
  void ParseVariables(Scope* scope);
  TypeRef ParseType(Scope* scope);
  TypeRef ParseArrayType(const Token& at, Scope* scope);
  TypeRef ParseEnumeration(Scope* scope);
  // 1..10 as a type; null (and the position unchanged) when the tokens are no subrange.
  TypeRef TryParseSubrange(Scope* scope);
  Variant ParseConstantValue(Scope* scope);
  void ParseRoutine();
  void ParseParamGroup(std::vector<Param>& params);
  // Forward, external and calling-convention directives; true when the routine has no body here.
  bool ParseDirectives(Routine& routine);
  void ParseExternal(Routine& routine);

  // --- bodies -----------------------------------------------------------------------------
  void CompileBodies();
  void CompileBody(PendingBody& pending);
  void ParseStatementList(std::vector<StmtPtr>& out);
  std::vector<StmtPtr> ParseStatements() {
    std::vector<StmtPtr> list;
    ParseStatementList(list);
    return list;
  }
  // The statements up to the next end, except, finally, else or until, as one compound.
  StmtPtr ParseCompoundTail(const Token& at) { return lower_.Compound(at, ParseStatements()); }
  // A statement, or an empty one where there is none.
  StmtPtr ParseBlockStatement();
  // Null for the empty statement.
  StmtPtr ParseStatement();
  StmtPtr ParseKeywordStatement(const Token& at);
  StmtPtr ParseSimpleStatement(const Token& at);
  StmtPtr ParseBreakOrContinue(const Token& at);
  StmtPtr ParseLoopBody();
  StmtPtr ParseBegin(const Token& at);
  StmtPtr ParseWhile(const Token& at);
  StmtPtr ParseRepeat(const Token& at);
  StmtPtr ParseRaise(const Token& at);
  StmtPtr ParseExit();
  StmtPtr ParseIf();
  StmtPtr ParseCase();
  CaseArmSyntax ParseCaseArm();
  StmtPtr ParseFor();
  StmtPtr ParseTry();
  StmtPtr ParseExceptPart(const Token& at, StmtPtr body);
  HandlerSyntax ParseHandler();
  StmtPtr ParseWith();

  // --- expressions ------------------------------------------------------------------------
  ExprPtr ParseExpression();
  ExprPtr ParseClassTest(const Token& at, ExprPtr left);
  ExprPtr ParseSimple();
  ExprPtr ParseTerm();
  ExprPtr ParseUnary(const Token& at, UnaryOp op);
  ExprPtr ParseFactor();
  ExprPtr ParseSymbolFactor(const Token& at);
  ExprPtr ParseSetLiteral();
  std::vector<ExprPtr> ParseArgumentList();
  std::vector<ExprPtr> ParseIndexList();
  AccessSyntax ParseAccess();
  ExprPtr ParseDesignator();
  ExprPtr ParseWithName(const Token& at);
  // The first name of a designator, with its call arguments. Null when the name is unknown
  // and quiet_unknown is set.
  ExprPtr ParseNameHead(bool quiet_unknown);
  ExprPtr FromSymbol(const Token& at, const Symbol& s);
  ExprPtr FromHostEntry(const Token& at, const HostEntry& e);
  ExprPtr ParseTypeCast(const Token& at, const TypeRef& type);
  ExprPtr ParseRoutineCall(const Token& at, const Routine& routine);
  ExprPtr ParseHostCall(const Token& at, const HostEntry& e);
  ExprPtr ParsePostfix(ExprPtr base);

  std::vector<Token> tokens_;
  Lowering lower_;
  size_t pos_ = 0;
  int nesting_ = 0;  // open statements, parentheses, unary operators and chained operators
  // Bodies in the order their declarations were read; CompileBodies compiles them in this order.
  std::vector<PendingBody> pending_;
  // The routine the expression just read names bare (no parentheses, no parameters).
  const Routine* bare_routine_ = nullptr;
  // Set between interface and implementation; ParseDirectives then treats every routine as
  // forward.
  bool in_interface_ = false;
};

// Describes a token for "expected but ... found" messages. Identifiers and keywords are quoted
// with their text as written.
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

void Parser::Expected(const std::string& what) const {
  // The failure is located at the current token, which is the one that did not match.
  Fail(what + " expected but " + Describe(Cur()) + " found", Cur());
}

void Parser::ExpectedQuoted(const char* text) const { Expected(std::string("'") + text + "'"); }

void Parser::FailTooDeep(const Token& at) const {
  Fail("Nesting deeper than " + std::to_string(kMaxNesting) + " levels", at);
}

std::u16string Parser::ParseDottedName() {
  // Keeps the spelling as written rather than the folded form, joined with dots, so System.Classes
  // gives "System.Classes".
  std::u16string full = ExpectIdent().text;
  while (AcceptSym(Sym::kDot)) full += u"." + ExpectIdent().text;
  return full;
}

// --- declarations ---------------------------------------------------------------------------

void Parser::ParseHeaderAndDeclarations() {
  // The program or unit header is optional; without it, reading starts directly with the
  // declarations.
  if (IsKw(Kw::kProgram) || IsKw(Kw::kUnit)) {
    Next();
    lower_.NameUnit(ParseDottedName());
    ExpectSym(Sym::kSemicolon);
  }
  // Each call reads one declaration or section, until ParseDeclaration reports the end of the
  // unit.
  while (!ParseDeclaration()) {
  }
}

bool Parser::ParseDeclaration() {
  if (AcceptKw(Kw::kInterface)) {
    // interface and implementation only switch in_interface_.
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
    // A unit ending in "end." with no main block gets its main block here, and no body is queued
    // for it.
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
  // The main block's scope is queued at the begin or initialization keyword, and CompileBody later
  // starts there.
  pending_.push_back({lower_.MakeMainBlock(Cur()), pos_});
  if (is_begin) {
    // SkipBlock consumes everything through the matching end.
    SkipBlock();
  } else {
    Next();
    SkipStatementsTo(/*stop_at_finalization=*/true);
    // A finalization section is skipped as well, up to the closing end.
    if (AcceptKw(Kw::kFinalization)) SkipStatementsTo(/*stop_at_finalization=*/false);
    ExpectKw(Kw::kEnd, "END");
  }
  ExpectSym(Sym::kDot);
}

void Parser::SkipStatementsTo(bool stop_at_finalization) {
  // Also stops when the tokens run out; a missing end is then reported by the ExpectKw that
  // follows.
  while (!IsKw(Kw::kEnd) && !(stop_at_finalization && IsKw(Kw::kFinalization)) && Cur().kind != Tok::kEnd) {
    // Blocks are skipped whole, so an inner end is not taken as the end of the section.
    if (AtBlock())
      SkipBlock();
    else
      Next();
  }
}

void Parser::SkipBlock() {
  // A copy of the first token, kept for the failure location.
  const Token start = Cur();
  int depth = 0;
  do {
    // Running out of tokens fails at the block's first token rather than at the end of the file.
    if (Cur().kind == Tok::kEnd) Fail("'END' expected but end of file found", start);
    // record also closes with end, so it is counted. "begin case x of 1: ; end end" goes to depth
    // 1, then 2, then 1, then 0, and stops after consuming the last end.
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
    const Token& name = Cur();
    // The name token gives the location, and the dotted name is what the lowering looks up.
    lower_.UseUnit(name, ParseDottedName());
    // An "in 'file'" clause must be a string and is then ignored.
    if (AcceptKw(Kw::kIn)) {
      if (Cur().kind != Tok::kString) Expected("String constant");
      Next();
    }
  } while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kSemicolon);
}

void Parser::ParseSection(Scope* scope) {
  // The section keyword is read once; entries continue while an identifier starts them, so the
  // next section or routine keyword ends the loop.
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

void Parser::ParseConstant(Scope* scope) {
  const Token& name = ExpectIdent();
  TypeRef type;
  if (AcceptSym(Sym::kColon)) type = ParseType(scope);
  ExpectSym(Sym::kEq);
  Variant value = ParseConstantValue(scope);
  // With a type given, the value is converted to it: in "const X: Double = 1", X holds 1 converted
  // to Double.
  if (type) value = ConvertTo(*type, value);
  lower_.DeclareConstant(scope, name, std::move(value));
  ExpectSym(Sym::kSemicolon);
}

void Parser::ParseTypeDeclaration(Scope* scope) {
  const Token& name = ExpectIdent();
  ExpectSym(Sym::kEq);
  // Type declarations go to the lowering without the scope, unlike constants and variables.
  lower_.DeclareType(name, ParseType(scope));
  ExpectSym(Sym::kSemicolon);
}

void Parser::ParseVariables(Scope* scope) {
  std::vector<const Token*> names;
  // Several names share one type and one initial value: "a, b: Integer = 0".
  do names.push_back(&ExpectIdent());
  while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kColon);
  TypeRef type = ParseType(scope);
  // Each variable starts at its type's default unless "= constant" follows.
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
    // The element type of a set is read and dropped; every set type is a variant.
    ParseType(scope);
    return MakeType(TypeKind::kVariant);
  }
  if (IsKw(Kw::kRecord)) Fail("Record types are not supported", at);
  if (IsKw(Kw::kClass)) Fail("Class declarations are not supported", at);
  // An opening parenthesis starts an enumeration.
  if (AcceptSym(Sym::kLParen)) return ParseEnumeration(scope);
  // A type name is tried before a subrange, so an identifier that names a type always means that
  // type.
  TypeRef named = Cur().kind == Tok::kIdent ? lower_.FindTypeName(Cur().folded) : nullptr;
  if (named) {
    Next();
    if (AcceptSym(Sym::kLBracket)) {  // string[20]
      // The length in string[20] is read as a constant and dropped.
      ParseConstantValue(scope);
      ExpectSym(Sym::kRBracket);
    }
    return named;
  }
  if (TypeRef subrange = TryParseSubrange(scope)) return subrange;
  // An identifier that is neither a type nor the start of a subrange is reported as an unknown
  // type.
  if (Cur().kind == Tok::kIdent) Fail("Unknown type: '" + Utf16ToUtf8(Cur().text) + "'", at);
  Expected("Type");
}

TypeRef Parser::ParseArrayType(const Token& at, Scope* scope) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (AcceptSym(Sym::kLBracket)) {
    do {
      // Bounds are constant expressions converted with ToInt64.
      const int64_t low = ParseConstantValue(scope).ToInt64();
      ExpectSym(Sym::kDotDot);
      const int64_t high = ParseConstantValue(scope).ToInt64();
      // A span of 2^24 or more elements fails: [0..16777215] passes (difference 16777215), while
      // [0..16777216] fails, and so does high < low.
      if (high < low || high - low >= (1 << 24)) Fail("Invalid array bounds", at);
      ranges.emplace_back(low, high);
    } while (AcceptSym(Sym::kComma));
    ExpectSym(Sym::kRBracket);
  }
  // Without brackets the range list stays empty, as in "array of Integer".
  ExpectKw(Kw::kOf, "OF");
  // "array of const" gives variant elements.
  TypeRef element = AcceptKw(Kw::kConst) ? MakeType(TypeKind::kVariant) : ParseType(scope);
  return lower_.ArrayType(ranges, std::move(element));
}

// (a, b, c): integer constants 0, 1, 2.
TypeRef Parser::ParseEnumeration(Scope* scope) {
  int64_t ordinal = 0;
  // Names get ordinals from 0 in order: (Red, Green, Blue) declares 0, 1 and 2, and the type is
  // Integer.
  do lower_.DeclareConstant(scope, ExpectIdent(), Variant(static_cast<int32_t>(ordinal++)));
  while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kRParen);
  return MakeType(TypeKind::kInteger);
}

TypeRef Parser::TryParseSubrange(Scope* scope) {
  // Only an integer, a minus sign or an identifier can start a subrange; anything else returns at
  // once without reading.
  if (Cur().kind != Tok::kInteger && !IsSym(Sym::kMinus) && Cur().kind != Tok::kIdent) return nullptr;
  const size_t saved = pos_;
  // Any failure, or a constant not followed by .., rewinds to saved: "1..10" gives Integer, while
  // a lone constant gives null with pos_ unchanged.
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
  // The context is held only while the expression is read and evaluated; a null scope means unit
  // level.
  Lowering::ConstantContext context(lower_, scope);
  return lower_.ConstantValue(at, ParseExpression());
}

void Parser::ParseRoutine() {
  Lowering::RoutineHeading heading;
  // Points into tokens_, which stays unchanged for the parser's lifetime.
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
  // The earlier declaration is looked up from the first name token and the last folded name,
  // before the parameters are read.
  Routine* earlier = lower_.RoutineToDefine(name, heading.folded);
  // Records that parentheses are present, even when they are empty: "()".
  heading.has_params = IsSym(Sym::kLParen);
  if (AcceptSym(Sym::kLParen)) {
    if (!IsSym(Sym::kRParen)) {
      do ParseParamGroup(heading.params);
      while (AcceptSym(Sym::kSemicolon));
    }
    ExpectSym(Sym::kRParen);
  }
  // A function may omit its result type; result types are read with a null scope.
  if (heading.is_function && AcceptSym(Sym::kColon)) heading.result_type = ParseType(nullptr);
  ExpectSym(Sym::kSemicolon);
  Routine* routine = lower_.DeclareRoutine(earlier, std::move(heading));
  // Forward, external and interface routines end here, with no scope and no body.
  if (ParseDirectives(*routine)) return;

  std::unique_ptr<Scope> scope = lower_.DefineRoutine(*routine);
  while (AtSection()) ParseSection(scope.get());
  if (AtRoutine()) Fail("Nested routines are not supported", Cur());
  if (!IsKw(Kw::kBegin)) Expected("'BEGIN'");
  // The body is queued at its begin and skipped for now.
  pending_.push_back({std::move(scope), pos_});
  SkipBlock();
  ExpectSym(Sym::kSemicolon);
}

bool Parser::ParseDirectives(Routine& routine) {
  // In the interface part every routine is forward, so it has no body there.
  bool forward = in_interface_;
  for (;;) {
    if (AcceptKw(Kw::kForward)) {
      forward = true;
      ExpectSym(Sym::kSemicolon);
    } else if (AcceptKw(Kw::kExternal)) {
      ParseExternal(routine);
      // External routines never have a body here, whether or not they were forward.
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
  // The entry name defaults to the routine's display name unless a name clause follows.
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
  // The group's first index, so its type and default apply to this group only: "a, b: Integer = 0"
  // sets both a and b.
  const size_t first = params.size();
  do {
    Param p;
    p.name = ExpectIdent().text;
    p.mode = mode;
    params.push_back(std::move(p));
  } while (AcceptSym(Sym::kComma));
  TypeRef type;
  // Without a colon the type stays null, and the default value is left unconverted.
  if (AcceptSym(Sym::kColon)) type = ParseType(nullptr);
  for (size_t i = first; i < params.size(); ++i) params[i].type = type;
  if (!AcceptSym(Sym::kEq)) return;
  Variant value = ParseConstantValue(nullptr);
  if (type) value = ConvertTo(*type, value);
  for (size_t i = first; i < params.size(); ++i) {
    params[i].has_default = true;
    params[i].default_value = value;
  }
}

// --- bodies ---------------------------------------------------------------------------------

void Parser::CompileBodies() {
  std::vector<size_t> slot_counts;
  // The slot counts are taken before any body is compiled, so every pass can return each routine
  // to its state after the declarations.
  slot_counts.reserve(pending_.size());
  for (auto& pending : pending_) slot_counts.push_back(pending.scope->routine->slot_types.size());
  for (;;) {
    lower_.StartBodiesPass();
    for (auto& pending : pending_) CompileBody(pending);
    // Compiles every body again until a pass ends without FoundUntyped; after such a pass, each
    // body is dropped back to its recorded slot count.
    if (!lower_.FoundUntyped()) return;
    for (size_t i = 0; i < pending_.size(); ++i) lower_.DropBody(*pending_[i].scope->routine, slot_counts[i]);
  }
}

void Parser::CompileBody(PendingBody& pending) {
  // Rewinds to the queued begin or initialization keyword.
  pos_ = pending.begin_token;
  const Token& at = Cur();
  // The statements read below are appended to the list that EnterBody returns.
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

// Reads statements separated by semicolons and keeps only the ones that are not null, so "a;;b"
// yields two.
void Parser::ParseStatementList(std::vector<StmtPtr>& out) {
  do {
    if (StmtPtr s = ParseStatement()) out.push_back(std::move(s));
  } while (AcceptSym(Sym::kSemicolon));
}

StmtPtr Parser::ParseBlockStatement() {
  StmtPtr s = ParseStatement();
  // A required statement that turns out empty becomes an Empty node at the current token.
  return s ? std::move(s) : lower_.Empty(Cur());
}

StmtPtr Parser::ParseStatement() {
  const Token& at = Cur();
  // One nesting level for each statement being read.
  Nested nested(*this, at);
  if (at.kind == Tok::kKeyword) return ParseKeywordStatement(at);
  if (at.kind == Tok::kSymbol && at.symbol == Sym::kSemicolon) return nullptr;
  // exit, break and continue are identifiers, so a local name that matches one of them is read as
  // an ordinary name instead.
  if (at.kind == Tok::kIdent && !lower_.IsLocalName(at.folded)) {
    if (at.folded == u"exit") return ParseExit();
    if (at.folded == u"break" || at.folded == u"continue") return ParseBreakOrContinue(at);
  }
  // Any token other than an identifier or an opening parenthesis cannot begin a simple statement.
  if (at.kind != Tok::kIdent && (at.kind != Tok::kSymbol || at.symbol != Sym::kLParen)) Expected("Statement");
  return ParseSimpleStatement(at);
}

StmtPtr Parser::ParseKeywordStatement(const Token& at) {
  switch (at.keyword) {
    case Kw::kBegin:
      return ParseBegin(at);
    case Kw::kIf:
      return ParseIf();
    case Kw::kCase:
      return ParseCase();
    case Kw::kFor:
      return ParseFor();
    case Kw::kWhile:
      return ParseWhile(at);
    case Kw::kRepeat:
      return ParseRepeat(at);
    case Kw::kTry:
      return ParseTry();
    case Kw::kRaise:
      return ParseRaise(at);
    case Kw::kWith:
      return ParseWith();
    case Kw::kEnd:
    case Kw::kElse:
    case Kw::kUntil:
    case Kw::kExcept:
    case Kw::kFinally:
      // Terminators are left unconsumed for the construct that expects them, and the result is an
      // empty statement.
      return nullptr;
    default:
      Expected("Statement");
  }
}

// An assignment or a call.
StmtPtr Parser::ParseSimpleStatement(const Token& at) {
  ExprPtr target;
  // Result followed by := is assigned directly; in any other position Result goes through
  // ParseExpression.
  if (at.kind == Tok::kIdent && lower_.IsResultName(at.folded) && PeekAt(1).kind == Tok::kSymbol &&
      PeekAt(1).symbol == Sym::kAssign) {
    Next();
    target = lower_.ResultVariable(at);
  } else {
    target = ParseExpression();
  }
  if (!AcceptSym(Sym::kAssign)) return lower_.ExpressionStatement(at, std::move(target));
  if (!target->IsAssignable()) Fail("Left side cannot be assigned to", at);
  // Reset so that only the right-hand side can record a bare routine for Assign.
  bare_routine_ = nullptr;
  ExprPtr value = ParseExpression();
  return lower_.Assign(at, std::move(target), std::move(value), bare_routine_);
}

StmtPtr Parser::ParseBreakOrContinue(const Token& at) {
  // InLoop is checked before the keyword is consumed, so the failure is placed on it.
  if (!lower_.InLoop()) Fail(Utf16ToUtf8(at.text) + " outside a loop", at);
  Next();
  return lower_.Jump(at, at.folded == u"break" ? Flow::kBreak : Flow::kContinue);
}

StmtPtr Parser::ParseLoopBody() {
  lower_.EnterLoop();
  StmtPtr body = ParseBlockStatement();
  lower_.LeaveLoop();
  return body;
}

StmtPtr Parser::ParseBegin(const Token& at) {
  Next();
  std::vector<StmtPtr> body = ParseStatements();
  ExpectKw(Kw::kEnd, "END");
  return lower_.Compound(at, std::move(body));
}

StmtPtr Parser::ParseWhile(const Token& at) {
  Next();
  ExprPtr condition = ParseExpression();
  ExpectKw(Kw::kDo, "DO");
  return lower_.While(at, std::move(condition), ParseLoopBody());
}

StmtPtr Parser::ParseRepeat(const Token& at) {
  Next();
  lower_.EnterLoop();
  // The until condition is read after LeaveLoop, outside the loop context.
  std::vector<StmtPtr> body = ParseStatements();
  lower_.LeaveLoop();
  ExpectKw(Kw::kUntil, "UNTIL");
  return lower_.Repeat(at, std::move(body), ParseExpression());
}

StmtPtr Parser::ParseRaise(const Token& at) {
  Next();
  // A raise directly before a statement end has no expression, and null is passed on.
  const bool bare = IsSym(Sym::kSemicolon) || IsKw(Kw::kEnd) || IsKw(Kw::kElse) || IsKw(Kw::kUntil) ||
                    IsKw(Kw::kExcept) || IsKw(Kw::kFinally);
  return lower_.Raise(at, bare ? nullptr : ParseExpression());
}

StmtPtr Parser::ParseExit() {
  const Token& at = Cur();
  Next();
  ExprPtr value;
  if (AcceptSym(Sym::kLParen)) {
    if (!IsSym(Sym::kRParen)) {
      // Only Exit with a value inside the parentheses needs a function; Exit and Exit() are
      // accepted anywhere.
      if (!lower_.InFunction()) Fail("Exit with a value outside a function", at);
      value = ParseExpression();
    }
    ExpectSym(Sym::kRParen);
  }
  return lower_.Exit(at, std::move(value));
}

StmtPtr Parser::ParseIf() {
  const Token& at = Cur();
  Next();
  ExprPtr condition = ParseExpression();
  ExpectKw(Kw::kThen, "THEN");
  // A nested if takes the else before the outer one can, so else goes with the nearest if.
  StmtPtr then_branch = ParseStatement();
  StmtPtr else_branch = AcceptKw(Kw::kElse) ? ParseStatement() : nullptr;
  return lower_.If(at, std::move(condition), std::move(then_branch), std::move(else_branch));
}

StmtPtr Parser::ParseCase() {
  const Token& at = Cur();
  Next();
  ExprPtr selector = ParseExpression();
  ExpectKw(Kw::kOf, "OF");
  std::vector<CaseArmSyntax> arms;
  while (!IsKw(Kw::kElse) && !IsKw(Kw::kEnd)) {
    arms.push_back(ParseCaseArm());
    // A semicolon after the last arm is allowed, because the loop tests for else and end again
    // before reading another arm.
    if (!AcceptSym(Sym::kSemicolon)) break;
  }
  StmtPtr else_branch = AcceptKw(Kw::kElse) ? ParseCompoundTail(Cur()) : nullptr;
  ExpectKw(Kw::kEnd, "END");
  return lower_.Case(at, std::move(selector), std::move(arms), std::move(else_branch));
}

CaseArmSyntax Parser::ParseCaseArm() {
  CaseArmSyntax arm;
  do {
    Variant low = ParseConstantValue(lower_.CurrentScope());
    // Without .. the label is a single value, stored as low equal to high.
    Variant high = AcceptSym(Sym::kDotDot) ? ParseConstantValue(lower_.CurrentScope()) : low;
    arm.labels.emplace_back(std::move(low), std::move(high));
  } while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kColon);
  arm.body = ParseBlockStatement();
  return arm;
}

StmtPtr Parser::ParseFor() {
  const Token& at = Cur();
  Next();
  const Token& var = Cur();
  ExprPtr variable = ParseExpression();
  // The variable is a full expression, so CheckForVariable decides whether it can drive the loop.
  lower_.CheckForVariable(var, *variable);
  ExpectSym(Sym::kAssign);
  ExprPtr from = ParseExpression();
  const bool down = AcceptKw(Kw::kDownto);
  if (!down) ExpectKw(Kw::kTo, "TO");
  ExprPtr to = ParseExpression();
  ExpectKw(Kw::kDo, "DO");
  return lower_.For(at, std::move(variable), std::move(from), down, std::move(to), ParseLoopBody());
}

StmtPtr Parser::ParseTry() {
  const Token& at = Cur();
  Next();
  // The protected statements are read up to finally or except.
  StmtPtr body = ParseCompoundTail(at);
  if (!AcceptKw(Kw::kFinally)) {
    ExpectKw(Kw::kExcept, "EXCEPT");
    return ParseExceptPart(at, std::move(body));
  }
  StmtPtr finally_branch = ParseCompoundTail(Cur());
  ExpectKw(Kw::kEnd, "END");
  return lower_.TryFinally(at, std::move(body), std::move(finally_branch));
}

// After "except": handlers with an optional else, or the statements of a bare except.
StmtPtr Parser::ParseExceptPart(const Token& at, StmtPtr body) {
  std::vector<HandlerSyntax> handlers;
  StmtPtr else_branch;
  if (IsIdent(u"on")) {
    while (IsIdent(u"on")) {
      handlers.push_back(ParseHandler());
      if (!AcceptSym(Sym::kSemicolon)) break;
    }
    if (AcceptKw(Kw::kElse)) else_branch = ParseCompoundTail(Cur());
  } else {
    // Without any on handler, the except statements become the else branch.
    else_branch = ParseCompoundTail(Cur());
  }
  ExpectKw(Kw::kEnd, "END");
  return lower_.TryExcept(at, std::move(body), std::move(handlers), std::move(else_branch));
}

// on [E:] EClass do statement
HandlerSyntax Parser::ParseHandler() {
  Next();
  HandlerSyntax h;
  const Token* var_name = nullptr;
  // An identifier followed by a colon names the handler variable.
  if (PeekAt(1).kind == Tok::kSymbol && PeekAt(1).symbol == Sym::kColon) {
    var_name = &ExpectIdent();
    ExpectSym(Sym::kColon);
  }
  const Token& class_name = ExpectIdent();
  const HostEntry* e = lower_.FindClassEntry(class_name.folded);
  if (!e) Fail("Unknown exception class: '" + Utf16ToUtf8(class_name.text) + "'", class_name);
  h.cls = e->host_class;
  ExpectKw(Kw::kDo, "DO");
  if (!var_name) {
    h.body = ParseBlockStatement();
    return h;
  }
  // The variable is visible only while its handler body is read.
  HandlerVariable variable = lower_.BindHandlerVariable(*var_name, h.cls);
  h.slot = variable.slot;
  h.body = ParseBlockStatement();
  lower_.UnbindHandlerVariable(*var_name, std::move(variable));
  return h;
}

StmtPtr Parser::ParseWith() {
  const Token& at = Cur();
  Next();
  std::vector<ExprPtr> objects;
  do objects.push_back(ParseExpression());
  while (AcceptSym(Sym::kComma));
  ExpectKw(Kw::kDo, "DO");
  const int count = static_cast<int>(objects.size());
  // The with depth rises by one for each object while the body is read.
  lower_.EnterWith(count);
  StmtPtr body = ParseBlockStatement();
  lower_.LeaveWith(count);
  return lower_.With(at, std::move(objects), std::move(body));
}

// --- expressions ----------------------------------------------------------------------------

bool RelationOf(const Token& t, BinaryOp& op) {
  // Only symbols map to relations; in, is and as are keywords tested by ParseExpression.
  if (t.kind != Tok::kSymbol) return false;
  switch (t.symbol) {
    case Sym::kEq:
      op = BinaryOp::kEq;
      return true;
    case Sym::kNe:
      op = BinaryOp::kNe;
      return true;
    case Sym::kLt:
      op = BinaryOp::kLt;
      return true;
    case Sym::kLe:
      op = BinaryOp::kLe;
      return true;
    case Sym::kGt:
      op = BinaryOp::kGt;
      return true;
    case Sym::kGe:
      op = BinaryOp::kGe;
      return true;
    default:
      return false;
  }
}

// or and xor bind like + and -, so relations group around them: "x > 0 or y" is x > (0 or y).
bool AddingOperatorOf(const Token& t, BinaryOp& op) {
  if (t.kind == Tok::kSymbol && t.symbol == Sym::kPlus)
    op = BinaryOp::kAdd;
  else if (t.kind == Tok::kSymbol && t.symbol == Sym::kMinus)
    op = BinaryOp::kSub;
  else if (t.kind == Tok::kKeyword && t.keyword == Kw::kOr)
    op = BinaryOp::kOr;
  else if (t.kind == Tok::kKeyword && t.keyword == Kw::kXor)
    op = BinaryOp::kXor;
  else
    return false;
  return true;
}

// and binds like *, so "a and b = c" is (a and b) = c; the keyword div maps to kIntDiv and / maps
// to kDivide.
bool MultiplyingOperatorOf(const Token& t, BinaryOp& op) {
  if (t.kind == Tok::kSymbol && t.symbol == Sym::kStar)
    op = BinaryOp::kMul;
  else if (t.kind == Tok::kSymbol && t.symbol == Sym::kSlash)
    op = BinaryOp::kDivide;
  else if (t.kind == Tok::kKeyword && t.keyword == Kw::kDiv)
    op = BinaryOp::kIntDiv;
  else if (t.kind == Tok::kKeyword && t.keyword == Kw::kMod)
    op = BinaryOp::kMod;
  else if (t.kind == Tok::kKeyword && t.keyword == Kw::kAnd)
    op = BinaryOp::kAnd;
  else if (t.kind == Tok::kKeyword && t.keyword == Kw::kShl)
    op = BinaryOp::kShl;
  else if (t.kind == Tok::kKeyword && t.keyword == Kw::kShr)
    op = BinaryOp::kShr;
  else
    return false;
  return true;
}

ExprPtr Parser::ParseExpression() {
  Nested nested(*this, Cur());
  ExprPtr left = ParseSimple();
  for (;;) {
    const Token& at = Cur();
    BinaryOp op = BinaryOp::kEq;
    const bool relation = RelationOf(at, op);
    const bool in = at.kind == Tok::kKeyword && at.keyword == Kw::kIn;
    const bool class_test = at.kind == Tok::kKeyword && (at.keyword == Kw::kIs || at.keyword == Kw::kAs);
    if (!relation && !in && !class_test) return left;
    // Each chained relation adds a nesting level that is held until the whole expression returns.
    nested.Chain(at);
    Next();
    if (relation)
      left = lower_.Binary(at, op, std::move(left), ParseSimple());
    else if (in)
      left = lower_.In(at, std::move(left), ParseSimple());
    else
      left = ParseClassTest(at, std::move(left));
  }
}

// x is TClass, x as TClass
ExprPtr Parser::ParseClassTest(const Token& at, ExprPtr left) {
  const Token& name = ExpectIdent();
  const HostEntry* e = lower_.FindClassEntry(name.folded);
  if (!e) Fail("Class name expected: '" + Utf16ToUtf8(name.text) + "'", name);
  // as sets the last argument, while is leaves it false.
  return lower_.Is(at, std::move(left), e->host_class, at.keyword == Kw::kAs);
}

ExprPtr Parser::ParseSimple() {
  Nested nested(*this, Cur());
  ExprPtr left = ParseTerm();
  BinaryOp op = BinaryOp::kAdd;
  while (AddingOperatorOf(Cur(), op)) {
    const Token& at = Cur();
    nested.Chain(at);
    Next();
    // Adding operators build to the left: "a - b - c" is (a - b) - c.
    left = lower_.Binary(at, op, std::move(left), ParseTerm());
  }
  return left;
}

ExprPtr Parser::ParseTerm() {
  Nested nested(*this, Cur());
  ExprPtr left = ParseFactor();
  BinaryOp op = BinaryOp::kMul;
  while (MultiplyingOperatorOf(Cur(), op)) {
    const Token& at = Cur();
    nested.Chain(at);
    Next();
    left = lower_.Binary(at, op, std::move(left), ParseFactor());
  }
  return left;
}

ExprPtr Parser::ParseUnary(const Token& at, UnaryOp op) {
  Nested nested(*this, at);
  // The operand is one factor, so a unary operator binds tighter than any binary one.
  return lower_.Unary(at, op, ParseFactor());
}

ExprPtr Parser::ParseFactor() {
  const Token& at = Cur();
  switch (at.kind) {
    case Tok::kInteger:
      Next();
      return lower_.IntegerLiteral(at);
    case Tok::kFloat:
      Next();
      return lower_.Constant(at, Variant(at.real));
    case Tok::kString:
      Next();
      // A string constant takes postfix steps, so 'abc'[1] is an index.
      return ParsePostfix(lower_.Constant(at, Variant(at.text)));
    case Tok::kKeyword:
      if (at.keyword == Kw::kNot) {
        Next();
        return ParseUnary(at, UnaryOp::kNot);
      }
      if (at.keyword == Kw::kNil) {
        Next();
        return lower_.Constant(at, Variant(ObjectRef()));
      }
      break;
    case Tok::kSymbol:
      // A null result falls through to the failure, which is reported at the symbol.
      if (ExprPtr e = ParseSymbolFactor(at)) return e;
      break;
    case Tok::kIdent:
      return ParseDesignator();
    default:
      break;
  }
  Expected("Expression");
}

// A factor that starts with a symbol: a sign, a parenthesis, a set, @Routine; null otherwise.
ExprPtr Parser::ParseSymbolFactor(const Token& at) {
  switch (at.symbol) {
    case Sym::kMinus:
      Next();
      return ParseUnary(at, UnaryOp::kNeg);
    case Sym::kPlus:
      Next();
      return ParseUnary(at, UnaryOp::kPlus);
    case Sym::kLParen: {
      Next();
      ExprPtr inner = ParseExpression();
      ExpectSym(Sym::kRParen);
      // Member and index steps may follow a closing parenthesis.
      return ParsePostfix(std::move(inner));
    }
    case Sym::kLBracket:
      return ParseSetLiteral();
    case Sym::kAt: {
      Next();
      const Token& name = ExpectIdent();
      const Routine* r = lower_.FindRoutine(name.folded);
      // @ needs a routine that FindRoutine knows; any other name fails there.
      if (!r) Fail("Routine name expected after '@'", name);
      return lower_.RoutineRef(at, r);
    }
    default:
      return nullptr;
  }
}

ExprPtr Parser::ParseSetLiteral() {
  const Token& at = Cur();
  Next();
  std::vector<SetElementSyntax> elements;
  if (!IsSym(Sym::kRBracket)) {
    do {
      SetElementSyntax e;
      e.low = ParseExpression();
      // A single element leaves high null.
      if (AcceptSym(Sym::kDotDot)) e.high = ParseExpression();
      elements.push_back(std::move(e));
    } while (AcceptSym(Sym::kComma));
  }
  ExpectSym(Sym::kRBracket);
  return lower_.Set(at, std::move(elements));
}

std::vector<ExprPtr> Parser::ParseArgumentList() {
  std::vector<ExprPtr> args;
  ExpectSym(Sym::kLParen);
  // Empty parentheses produce no arguments.
  if (!IsSym(Sym::kRParen)) {
    do args.push_back(ParseExpression());
    while (AcceptSym(Sym::kComma));
  }
  ExpectSym(Sym::kRParen);
  return args;
}

std::vector<ExprPtr> Parser::ParseIndexList() {
  std::vector<ExprPtr> indexes;
  ExpectSym(Sym::kLBracket);
  // An empty index list fails, since at least one expression is read.
  do indexes.push_back(ParseExpression());
  while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kRBracket);
  return indexes;
}

AccessSyntax Parser::ParseAccess() {
  AccessSyntax access;
  if (IsSym(Sym::kLParen)) {
    // has_args tells "x()" from "x", which both leave args empty.
    access.has_args = true;
    access.args = ParseArgumentList();
  }
  if (IsSym(Sym::kLBracket)) access.indexes = ParseIndexList();
  return access;
}

ExprPtr Parser::ParseDesignator() {
  const Token& at = Cur();
  // Inside with, a name that is not local is deferred to run time.
  if (lower_.WithDepth() > 0 && !lower_.IsLocalName(at.folded)) return ParsePostfix(ParseWithName(at));
  return ParsePostfix(ParseNameHead(false));
}

// Inside "with" the name may be a member of a with-object: decided when it runs. What the
// name means outside is read again from the name on, as the fallback.
ExprPtr Parser::ParseWithName(const Token& at) {
  const int depth = lower_.WithDepth();
  const size_t name_pos = pos_;
  Next();
  AccessSyntax access = ParseAccess();
  const size_t end = pos_;
  // Rewinds to read the same name again as an outside name for the fallback.
  pos_ = name_pos;
  ExprPtr fallback;
  try {
    fallback = ParseNameHead(/*quiet_unknown=*/true);
    // An index following the name is not read by ParseNameHead, so it is applied to the fallback
    // here.
    if (fallback && IsSym(Sym::kLBracket)) fallback = lower_.FallbackIndex(at, std::move(fallback), ParseIndexList());
  } catch (const CompileError&) {
    fallback = nullptr;
  }
  // Continues after the access read on the first pass.
  pos_ = end;
  return lower_.WithName(at, depth, std::move(access), std::move(fallback));
}

ExprPtr Parser::ParseNameHead(bool quiet_unknown) {
  const Token& at = Cur();
  const std::u16string& folded = at.folded;
  Next();
  // Cleared first, so only a routine named by this head can be recorded.
  bare_routine_ = nullptr;
  if (const LocalSymbol* local = lower_.FindLocal(folded)) return lower_.LocalName(at, *local);
  if (const Symbol* s = lower_.FindUnitSymbol(folded)) return FromSymbol(at, *s);
  // UnitName.Symbol
  if (const Unit* used = IsSym(Sym::kDot) ? lower_.FindUsedUnit(folded) : nullptr) {
    Next();
    const Token& member = ExpectIdent();
    return FromSymbol(member, lower_.MemberOfUnit(*used, member));
  }
  if (const HostEntry* e = lower_.FindHostEntry(folded)) return FromHostEntry(at, *e);
  if (TypeRef t = BuiltinType(folded)) return ParseTypeCast(at, t);
  if (quiet_unknown) return nullptr;
  // A name left for run time can only be a component or a host name without arguments: one
  // called with arguments is a misspelt routine, and reporting it here names the real cause.
  if (lower_.AllowsLateNames() && !IsSym(Sym::kLParen)) return lower_.LateName(at);
  Fail("Undeclared identifier: '" + Utf16ToUtf8(at.text) + "'", at);
}

ExprPtr Parser::FromSymbol(const Token& at, const Symbol& s) {
  switch (s.kind) {
    case Symbol::Kind::kGlobal:
      return lower_.Global(at, s);
    case Symbol::Kind::kConstant:
      return lower_.Constant(at, s.value);
    case Symbol::Kind::kType:
      // Types become casts, which require parentheses.
      return ParseTypeCast(at, s.type);
    case Symbol::Kind::kRoutine:
      return ParseRoutineCall(at, *s.routine);
  }
  return nullptr;
}

ExprPtr Parser::FromHostEntry(const Token& at, const HostEntry& e) {
  switch (e.kind) {
    case HostEntry::Kind::kFunction:
      return ParseHostCall(at, e);
    case HostEntry::Kind::kConstant:
    case HostEntry::Kind::kObject:
      return lower_.Constant(at, e.value);
    case HostEntry::Kind::kClass:
      // TStringList(obj): a class cast
      if (IsSym(Sym::kLParen)) return lower_.ClassCast(at, e.host_class, ParseArgumentList());
      return lower_.Constant(at, e.value);
    case HostEntry::Kind::kType:
      return ParseTypeCast(at, e.type);
  }
  return nullptr;
}

ExprPtr Parser::ParseTypeCast(const Token& at, const TypeRef& type) {
  // A type name used without parentheses is rejected.
  if (!IsSym(Sym::kLParen)) Fail("Expression expected but type name found", at);
  return lower_.TypeCast(at, type, ParseArgumentList());
}

ExprPtr Parser::ParseRoutineCall(const Token& at, const Routine& routine) {
  const bool has_parens = IsSym(Sym::kLParen);
  const Token& args_at = Cur();
  std::vector<ExprPtr> args;
  if (has_parens) args = ParseArgumentList();
  ExprPtr call = lower_.RoutineCall(at, routine, has_parens, args_at, std::move(args));
  // Recorded only for a call with no parentheses to a routine without parameters.
  if (!has_parens && routine.params.empty()) bare_routine_ = &routine;
  return call;
}

ExprPtr Parser::ParseHostCall(const Token& at, const HostEntry& e) {
  const Token& args_at = Cur();
  std::vector<ExprPtr> args;
  // Without parentheses the host call gets no arguments.
  if (IsSym(Sym::kLParen)) args = ParseArgumentList();
  return lower_.HostCall(at, e, args_at, std::move(args));
}

ExprPtr Parser::ParsePostfix(ExprPtr base) {
  for (;;) {
    const Token& at = Cur();
    if (AcceptSym(Sym::kDot)) {
      const Token& name = ExpectIdent();
      base = lower_.Member(name, std::move(base), ParseAccess());
      bare_routine_ = nullptr;
    } else if (IsSym(Sym::kLBracket)) {
      base = lower_.Index(at, std::move(base), ParseIndexList());
      bare_routine_ = nullptr;
    } else if (!AcceptSym(Sym::kCaret)) {  // dereferencing is implicit for object references
      return base;
    }
  }
}

}  // namespace

std::unique_ptr<Unit> CompileUnit(std::u16string_view source, const std::string& unit_label, Engine& engine) {
  // Builds one Parser for the call and runs it once.
  return Parser(source, unit_label, engine).Run();
}

}  // namespace kestrune::scripter

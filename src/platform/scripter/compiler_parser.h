// The grammar side of the compiler: a recursive-descent reader of the tokens that hands every
// construct to the lowering (compiler_lowering.h) as it reads it. Declarations are read first,
// bodies skipped; the bodies are read afterwards, once every routine of the unit is known.
// Its parts: compiler_parse_declarations.cpp (the unit, its declarations and the passes over
// the bodies), compiler_parse_statements.cpp, compiler_parse_expressions.cpp. Nothing outside
// the compiler uses this header.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripter/compiler_lowering.h"
#include "platform/scripter/lexer.h"

namespace kestrune::scripter {

// A body to read once the declarations are: its scope (and routine), where it starts.
struct PendingBody {
  std::unique_ptr<Scope> scope;
  size_t begin_token;
};

class Parser {
 public:
  Parser(std::u16string_view source, const std::string& label, Engine& engine)
      : tokens_(Tokenize(source, label)), lower_(engine, label) {}

  std::unique_ptr<Unit> Run() {
    ParseHeaderAndDeclarations();
    CompileBodies();
    return lower_.TakeUnit();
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
  [[noreturn]] void Fail(const std::string& message, const Token& at) const { lower_.Fail(message, at); }
  // The failures are out of line, so that the checks stay small enough to inline.
  [[noreturn]] void Expected(const std::string& what) const;
  [[noreturn]] void ExpectedQuoted(const char* text) const;
  void ExpectSym(Sym s) {
    if (!AcceptSym(s)) ExpectedQuoted(SymbolText(s));
  }
  void ExpectKw(Kw k, const char* text) {
    if (!AcceptKw(k)) ExpectedQuoted(text);
  }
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
  bool AtBlock() const { return IsKw(Kw::kBegin) || IsKw(Kw::kCase) || IsKw(Kw::kTry); }

  // Nesting is bounded, as the parser recurses and the tree is run and freed by recursion: one
  // level per statement, parenthesis or unary operator being parsed, and one per operator chained
  // in an expression (a + b + c is as deep as ((a + b) + c)).
  static constexpr int kMaxNesting = 1000;
  void EnterNesting(const Token& at) {
    if (nesting_ + 1 > kMaxNesting) FailTooDeep(at);
    ++nesting_;
  }
  [[noreturn]] void FailTooDeep(const Token& at) const;
  class Nested {
   public:
    Nested(Parser& parser, const Token& at) : parser_(parser) { parser_.EnterNesting(at); }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    ~Nested() { parser_.nesting_ -= 1 + chained_; }
    // One more operator of this chain.
    void Chain(const Token& at) {
      parser_.EnterNesting(at);
      ++chained_;
    }

   private:
    Parser& parser_;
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
  std::vector<PendingBody> pending_;
  // The routine the expression just read names bare (no parentheses, no parameters).
  const Routine* bare_routine_ = nullptr;
  bool in_interface_ = false;
};

}  // namespace kestrune::scripter

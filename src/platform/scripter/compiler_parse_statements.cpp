/*
 * Reads statements for Parser. ParseStatement dispatches on the first token: keywords go to
 * ParseKeywordStatement, a semicolon is the empty statement, exit, break and continue are
 * recognized as identifiers, and anything else is an assignment or a call. A null result marks an
 * empty statement or a terminating keyword that the enclosing construct reads itself. Loop bodies
 * are read between lower_.EnterLoop and LeaveLoop so that break and continue can check InLoop,
 * with bodies between EnterWith and LeaveWith, and handler variables are bound only while their
 * handler body is read.
 */
#include "platform/scripter/compiler_parser.h"

#include "base/text.h"

namespace kestrune::scripter {

// Semicolons separate statements, and empty statements are dropped: "a;;b" adds two statements.
// The list ends at the first statement that is not followed by a semicolon.
void Parser::ParseStatementList(std::vector<StmtPtr>& out) {
  do {
    if (StmtPtr s = ParseStatement()) out.push_back(std::move(s));
  } while (AcceptSym(Sym::kSemicolon));
}

StmtPtr Parser::ParseBlockStatement() {
  StmtPtr s = ParseStatement();
  // Where exactly one statement is required, such as a loop body, a case arm or a handler, an
  // empty one becomes an Empty node at the current token instead of null.
  return s ? std::move(s) : lower_.Empty(Cur());
}

StmtPtr Parser::ParseStatement() {
  const Token& at = Cur();
  // Every statement holds one nesting level while it is read, nested statements included.
  Nested nested(*this, at);
  if (at.kind == Tok::kKeyword) return ParseKeywordStatement(at);
  // The semicolon is not consumed here; the list loop consumes it as a separator.
  if (at.kind == Tok::kSymbol && at.symbol == Sym::kSemicolon) return nullptr;
  // exit, break and continue are identifiers, so a local variable of the same name is read as an
  // ordinary name.
  if (at.kind == Tok::kIdent && !lower_.IsLocalName(at.folded)) {
    if (at.folded == u"exit") return ParseExit();
    if (at.folded == u"break" || at.folded == u"continue") return ParseBreakOrContinue(at);
  }
  // Only an identifier or an opening parenthesis can start an assignment or a call.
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
      // These terminators return null without being consumed, so "begin end" gives an empty list
      // and the enclosing construct reads the keyword.
      return nullptr;
    default:
      Expected("Statement");
  }
}

// An assignment or a call.
StmtPtr Parser::ParseSimpleStatement(const Token& at) {
  ExprPtr target;
  // "Result :=" is taken directly as the function result, but only when := follows; Result in any
  // other position goes through ParseExpression.
  if (at.kind == Tok::kIdent && lower_.IsResultName(at.folded) && PeekAt(1).kind == Tok::kSymbol &&
      PeekAt(1).symbol == Sym::kAssign) {
    Next();
    target = lower_.ResultVariable(at);
  } else {
    target = ParseExpression();
  }
  // Without := the expression stands alone as a statement, such as a call.
  if (!AcceptSym(Sym::kAssign)) return lower_.ExpressionStatement(at, std::move(target));
  if (!target->IsAssignable()) Fail("Left side cannot be assigned to", at);
  // Cleared here so that only the value expression can record a bare routine for Assign.
  bare_routine_ = nullptr;
  ExprPtr value = ParseExpression();
  return lower_.Assign(at, std::move(target), std::move(value), bare_routine_);
}

StmtPtr Parser::ParseBreakOrContinue(const Token& at) {
  // The loop check is made before the keyword is consumed, so the failure points at it.
  if (!lower_.InLoop()) Fail(Utf16ToUtf8(at.text) + " outside a loop", at);
  Next();
  return lower_.Jump(at, at.folded == u"break" ? Flow::kBreak : Flow::kContinue);
}

StmtPtr Parser::ParseLoopBody() {
  // Only the single body statement is read inside the loop context.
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
  // The body is read inside the loop context; the until condition is read after LeaveLoop.
  std::vector<StmtPtr> body = ParseStatements();
  lower_.LeaveLoop();
  ExpectKw(Kw::kUntil, "UNTIL");
  return lower_.Repeat(at, std::move(body), ParseExpression());
}

StmtPtr Parser::ParseRaise(const Token& at) {
  Next();
  // raise with nothing before a statement end is passed on with a null expression.
  const bool bare = IsSym(Sym::kSemicolon) || IsKw(Kw::kEnd) || IsKw(Kw::kElse) || IsKw(Kw::kUntil) ||
                    IsKw(Kw::kExcept) || IsKw(Kw::kFinally);
  return lower_.Raise(at, bare ? nullptr : ParseExpression());
}

StmtPtr Parser::ParseExit() {
  const Token& at = Cur();
  Next();
  ExprPtr value;
  // Accepts Exit, Exit() and Exit(value). Only a value inside the parentheses requires an
  // enclosing function.
  if (AcceptSym(Sym::kLParen)) {
    if (!IsSym(Sym::kRParen)) {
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
  // A nested if reads its own else first, so an else belongs to the nearest if.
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
    // The arms end at else or end. A semicolon after the last arm is accepted, because the loop
    // tests again before reading another arm.
    if (!AcceptSym(Sym::kSemicolon)) break;
  }
  // The else part of a case takes a list of statements, not a single one.
  StmtPtr else_branch = AcceptKw(Kw::kElse) ? ParseCompoundTail(Cur()) : nullptr;
  ExpectKw(Kw::kEnd, "END");
  return lower_.Case(at, std::move(selector), std::move(arms), std::move(else_branch));
}

CaseArmSyntax Parser::ParseCaseArm() {
  CaseArmSyntax arm;
  do {
    // Labels are constants evaluated in the current scope. A single label 5 gives the pair (5, 5),
    // and 1..3 gives (1, 3).
    Variant low = ParseConstantValue(lower_.CurrentScope());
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
  // The loop variable is read as a full expression, so CheckForVariable decides whether it can
  // serve as one.
  lower_.CheckForVariable(var, *variable);
  ExpectSym(Sym::kAssign);
  ExprPtr from = ParseExpression();
  // downto is tried first; without it, to is required.
  const bool down = AcceptKw(Kw::kDownto);
  if (!down) ExpectKw(Kw::kTo, "TO");
  ExprPtr to = ParseExpression();
  ExpectKw(Kw::kDo, "DO");
  return lower_.For(at, std::move(variable), std::move(from), down, std::move(to), ParseLoopBody());
}

StmtPtr Parser::ParseTry() {
  const Token& at = Cur();
  Next();
  // The protected statements run up to finally or except.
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
  // on is an identifier, not a keyword, so it is matched by its folded text.
  if (IsIdent(u"on")) {
    while (IsIdent(u"on")) {
      handlers.push_back(ParseHandler());
      if (!AcceptSym(Sym::kSemicolon)) break;
    }
    if (AcceptKw(Kw::kElse)) else_branch = ParseCompoundTail(Cur());
  } else {
    // A bare except has no handlers; its statements are passed as the else branch.
    else_branch = ParseCompoundTail(Cur());
  }
  ExpectKw(Kw::kEnd, "END");
  return lower_.TryExcept(at, std::move(body), std::move(handlers), std::move(else_branch));
}

// on [E:] EClass do statement
HandlerSyntax Parser::ParseHandler() {
  // Skips the on identifier.
  Next();
  HandlerSyntax h;
  const Token* var_name = nullptr;
  // An identifier directly followed by a colon is the handler variable, as in "on E: EClass".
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
  // The variable is bound only while the handler body is read, then unbound.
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
  // Raises the with depth by the number of objects while the body is read; ParseDesignator tests
  // that depth.
  lower_.EnterWith(count);
  StmtPtr body = ParseBlockStatement();
  lower_.LeaveWith(count);
  return lower_.With(at, std::move(objects), std::move(body));
}

}  // namespace kestrune::scripter

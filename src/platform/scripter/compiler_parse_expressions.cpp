/*
 * Reads expressions for Parser by recursive descent over four precedence levels. ParseExpression
 * takes relations, in, is and as; ParseSimple takes the adding operators together with or and xor;
 * ParseTerm takes the multiplying ones together with div, mod, and, shl and shr; ParseFactor takes
 * literals, signs, not, parentheses, sets, @routine and names. Every level is left-associative and
 * hands each node to lower_ as soon as both operands are read. A name is resolved by ParseNameHead
 * and extended by ParsePostfix; inside a with statement, ParseWithName defers it to run time and
 * keeps a fallback. bare_routine_ records a parameterless routine named without parentheses, and
 * any later member or index step clears it.
 */
#include "platform/scripter/compiler_parser.h"

#include "base/text.h"

namespace kestrune::scripter {
namespace {

// Only symbol tokens can be relations, so the keywords in, is and as never match here and the
// caller tests them separately. op is written only when the result is true.
bool RelationOf(const Token& t, BinaryOp& op) {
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

// or and xor share the level of + and -, so "x > 0 or y" reads as x > (0 or y), because relations
// take whole simple expressions as operands.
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

// / gives kDivide and the keyword div gives kIntDiv. and binds like *, so "a and b = c" reads as
// (a and b) = c.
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

}  // namespace

ExprPtr Parser::ParseExpression() {
  // Holds one nesting level for this expression. Each relation chained below adds another, which
  // Nested releases on return.
  Nested nested(*this, Cur());
  ExprPtr left = ParseSimple();
  for (;;) {
    const Token& at = Cur();
    // The initial value is only a placeholder; RelationOf overwrites op when the token is a
    // relation.
    BinaryOp op = BinaryOp::kEq;
    const bool relation = RelationOf(at, op);
    const bool in = at.kind == Tok::kKeyword && at.keyword == Kw::kIn;
    const bool class_test = at.kind == Tok::kKeyword && (at.keyword == Kw::kIs || at.keyword == Kw::kAs);
    // Relations chain to the left: "a = b = c" builds (a = b) = c, holding two chained levels on
    // top of this one.
    if (!relation && !in && !class_test) return left;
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
  // The name must be an identifier that FindClassEntry knows; any other name fails at the name
  // token.
  const Token& name = ExpectIdent();
  const HostEntry* e = lower_.FindClassEntry(name.folded);
  if (!e) Fail("Class name expected: '" + Utf16ToUtf8(name.text) + "'", name);
  // One Is node serves both operators. The last argument is true only for as.
  return lower_.Is(at, std::move(left), e->host_class, at.keyword == Kw::kAs);
}

ExprPtr Parser::ParseSimple() {
  Nested nested(*this, Cur());
  ExprPtr left = ParseTerm();
  BinaryOp op = BinaryOp::kAdd;
  // op is rewritten on every pass, so its initial value is never used for an operator.
  while (AddingOperatorOf(Cur(), op)) {
    const Token& at = Cur();
    nested.Chain(at);
    Next();
    // Builds to the left: "a - b - c" becomes (a - b) - c.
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
  // The operand is a single factor, so "-a * b" is (-a) * b and "not a = b" is (not a) = b.
  return lower_.Unary(at, op, ParseFactor());
}

ExprPtr Parser::ParseFactor() {
  const Token& at = Cur();
  switch (at.kind) {
    case Tok::kInteger:
      Next();
      // Integer tokens go to IntegerLiteral with their token, while a float becomes a Variant of
      // at.real right here.
      return lower_.IntegerLiteral(at);
    case Tok::kFloat:
      Next();
      return lower_.Constant(at, Variant(at.real));
    case Tok::kString:
      Next();
      // Among literals only strings take postfix steps, so 'abc'[1] is read as an index on the
      // constant.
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
      // Any other keyword falls through to the "Expression expected" failure.
      break;
    case Tok::kSymbol:
      // A null result means the symbol cannot start a factor, and the failure below is reported at
      // that symbol.
      if (ExprPtr e = ParseSymbolFactor(at)) return e;
      break;
    case Tok::kIdent:
      return ParseDesignator();
    default:
      break;
  }
  // Expected does not return, so no value is needed after it.
  Expected("Expression");
}

// A factor that starts with a symbol: a sign, a parenthesis, a set, @Routine; null otherwise.
ExprPtr Parser::ParseSymbolFactor(const Token& at) {
  switch (at.symbol) {
    case Sym::kMinus:
      Next();
      // ParseUnary reads a whole factor, so repeated signs such as "- -a" nest one unary node per
      // sign.
      return ParseUnary(at, UnaryOp::kNeg);
    case Sym::kPlus:
      Next();
      return ParseUnary(at, UnaryOp::kPlus);
    case Sym::kLParen: {
      Next();
      ExprPtr inner = ParseExpression();
      ExpectSym(Sym::kRParen);
      // Postfix steps after the closing parenthesis allow forms such as (obj).Name or (s)[1].
      return ParsePostfix(std::move(inner));
    }
    case Sym::kLBracket:
      // ParseSetLiteral consumes the opening bracket itself, so no Next is taken here.
      return ParseSetLiteral();
    case Sym::kAt: {
      Next();
      const Token& name = ExpectIdent();
      // Only routines that FindRoutine knows can follow @; any other name fails at that name.
      const Routine* r = lower_.FindRoutine(name.folded);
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
  // "[]" gives an empty element list.
  if (!IsSym(Sym::kRBracket)) {
    do {
      SetElementSyntax e;
      e.low = ParseExpression();
      // high stays null for a single element and is set only for a low..high range.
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
  // "()" gives an empty argument list.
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
  // At least one index is required, so "x[]" fails while reading an expression.
  do indexes.push_back(ParseExpression());
  while (AcceptSym(Sym::kComma));
  ExpectSym(Sym::kRBracket);
  return indexes;
}

AccessSyntax Parser::ParseAccess() {
  AccessSyntax access;
  if (IsSym(Sym::kLParen)) {
    // has_args tells x() apart from a bare x, since both have an empty args list.
    access.has_args = true;
    access.args = ParseArgumentList();
  }
  // Arguments and indexes can both appear, as in x(1)[2], and they are read in that order.
  if (IsSym(Sym::kLBracket)) access.indexes = ParseIndexList();
  return access;
}

ExprPtr Parser::ParseDesignator() {
  const Token& at = Cur();
  // Inside a with statement, any name that is not local is deferred to ParseWithName. A local name
  // always keeps its ordinary meaning.
  if (lower_.WithDepth() > 0 && !lower_.IsLocalName(at.folded)) return ParsePostfix(ParseWithName(at));
  return ParsePostfix(ParseNameHead(false));
}

// Inside "with" the name may be a member of a with-object: decided when it runs. What the
// name means outside is read again from the name on, as the fallback.
ExprPtr Parser::ParseWithName(const Token& at) {
  const int depth = lower_.WithDepth();
  // Reads the name and its access once to find where the designator ends, then rewinds to name_pos
  // and reads the same tokens again as an ordinary name, for the fallback.
  const size_t name_pos = pos_;
  Next();
  AccessSyntax access = ParseAccess();
  const size_t end = pos_;
  pos_ = name_pos;
  ExprPtr fallback;
  try {
    // With quiet_unknown set, an unknown name gives a null fallback instead of failing.
    fallback = ParseNameHead(/*quiet_unknown=*/true);
    // ParseNameHead reads call arguments but not a following index, so an index such as Caption[1]
    // is attached to the fallback here.
    if (fallback && IsSym(Sym::kLBracket)) fallback = lower_.FallbackIndex(at, std::move(fallback), ParseIndexList());
  } catch (const CompileError&) {
    // A compile error while reading the fallback only leaves the name without a fallback.
    fallback = nullptr;
  }
  // Resumes after the access read on the first pass, however far the fallback got.
  pos_ = end;
  return lower_.WithName(at, depth, std::move(access), std::move(fallback));
}

ExprPtr Parser::ParseNameHead(bool quiet_unknown) {
  const Token& at = Cur();
  const std::u16string& folded = at.folded;
  // The name is consumed before the lookups, so the dot test below sees the token that follows it.
  Next();
  bare_routine_ = nullptr;
  // Lookup order is local, unit symbol, UnitName.Symbol, host entry, then built-in type. A local
  // therefore hides a host entry of the same name.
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
      // A type name becomes a cast and needs parentheses; a routine reads its own arguments.
      return ParseTypeCast(at, s.type);
    case Symbol::Kind::kRoutine:
      return ParseRoutineCall(at, *s.routine);
  }
  // Reached only for a kind outside the cases listed.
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
  // A type name alone is rejected; Integer(x) is read as a cast.
  if (!IsSym(Sym::kLParen)) Fail("Expression expected but type name found", at);
  return lower_.TypeCast(at, type, ParseArgumentList());
}

ExprPtr Parser::ParseRoutineCall(const Token& at, const Routine& routine) {
  // args_at is the token after the name, which is the opening parenthesis when there is one.
  const bool has_parens = IsSym(Sym::kLParen);
  const Token& args_at = Cur();
  std::vector<ExprPtr> args;
  if (has_parens) args = ParseArgumentList();
  ExprPtr call = lower_.RoutineCall(at, routine, has_parens, args_at, std::move(args));
  // Set only for a name written without parentheses that takes no parameters. For "x := Now", Now
  // stays recorded unless a member or index step follows it.
  if (!has_parens && routine.params.empty()) bare_routine_ = &routine;
  return call;
}

ExprPtr Parser::ParseHostCall(const Token& at, const HostEntry& e) {
  const Token& args_at = Cur();
  std::vector<ExprPtr> args;
  // A host function written without parentheses gets an empty argument list, and args_at then
  // names whatever token follows it.
  if (IsSym(Sym::kLParen)) args = ParseArgumentList();
  return lower_.HostCall(at, e, args_at, std::move(args));
}

ExprPtr Parser::ParsePostfix(ExprPtr base) {
  for (;;) {
    const Token& at = Cur();
    if (AcceptSym(Sym::kDot)) {
      const Token& name = ExpectIdent();
      // A member takes its own arguments and indexes. The result is no longer a bare routine name,
      // so bare_routine_ is cleared.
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

}  // namespace kestrune::scripter

// Nodes for expressions whose operand types the compiler knows (Boolean, Integer, Int64,
// Double): they compute on unboxed values and give the same results, types and errors as the
// Variant operators, which handle every other case.
#pragma once

#include "platform/scripter/nodes.h"

namespace kestrune::scripter {

// Operators on operands of known types, or null when the types are not all known (the caller
// then builds the Variant node). Consumes the operands only when it returns a node.
ExprPtr MakeTypedBinary(BinaryOp op, ExprPtr& left, ExprPtr& right);
ExprPtr MakeTypedUnary(UnaryOp op, ExprPtr& operand);

// `target := value` for a local of a known type whose value needs no conversion beyond a
// widening (Integer to Int64 or Double, Int64 to Double); null otherwise. Consumes the value
// only when it returns a statement.
StmtPtr MakeTypedStore(const LocalExpr& target, ExprPtr& value);

// True when evaluating the expression can neither raise nor change anything.
bool IsPlain(const Expr& e);

}  // namespace kestrune::scripter

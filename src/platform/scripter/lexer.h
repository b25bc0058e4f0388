// Splits script source text into tokens with their line and column (columns count UTF-16
// units, both from 1). Comments {..} (*..*) // and directives {$..} are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::scripter {

enum class Tok : uint8_t { kIdent, kKeyword, kInteger, kFloat, kString, kSymbol, kEnd };

enum class Kw : uint8_t {
  kNone,
  kAnd,
  kArray,
  kAs,
  kBegin,
  kCase,
  kClass,
  kConst,
  kDiv,
  kDo,
  kDownto,
  kElse,
  kEnd,
  kExcept,
  kExternal,
  kFinally,
  kFor,
  kForward,
  kFunction,
  kIf,
  kImplementation,
  kIn,
  kInitialization,
  kFinalization,
  kInterface,
  kIs,
  kMod,
  kNil,
  kNot,
  kOf,
  kOr,
  kOut,
  kProcedure,
  kProgram,
  kRaise,
  kRecord,
  kRepeat,
  kSet,
  kShl,
  kShr,
  kThen,
  kTo,
  kTry,
  kType,
  kUnit,
  kUntil,
  kUses,
  kVar,
  kWhile,
  kWith,
  kXor,
};

enum class Sym : uint8_t {
  kNone,
  kAssign,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kComma,
  kSemicolon,
  kColon,
  kDot,
  kDotDot,
  kAt,
  kCaret,
};

struct Token {
  Tok kind = Tok::kEnd;
  Kw keyword = Kw::kNone;
  Sym symbol = Sym::kNone;
  std::u16string text;    // identifier as written, or the string literal's value
  std::u16string folded;  // identifier folded for comparison
  uint64_t integer = 0;
  double real = 0;
  int line = 1;
  int column = 1;
};

// Throws CompileError (with the unit name given) on a character or literal it cannot read.
std::vector<Token> Tokenize(std::u16string_view source, const std::string& unit_name);

const char* SymbolText(Sym symbol);

}  // namespace kestrune::scripter

/*
 * Turns UTF-16 script source into a flat token vector in a single forward pass. Run skips blanks
 * and comments, stamps each token with its line and column, and picks a reader from the first
 * character: an identifier or keyword, a decimal number, a $ hex number, a string literal, or a
 * symbol. All movement goes through Advance, the only place line_ and line_start_ change, so
 * positions stay right across multi-line comments. A successful run ends with exactly one kEnd
 * token, and any input that cannot be read throws CompileError carrying the unit name and the
 * position where the bad construct began.
 */
#include "platform/scripter/lexer.h"

#include <charconv>
#include <unordered_map>

#include "base/text.h"
#include "platform/scripter/errors.h"
#include "platform/scripter/names.h"

namespace kestrune::scripter {
namespace {

// Keys are lowercase and looked up with the folded identifier, so "BEGIN" and "Begin" both match
// u"begin"; a word missing from this table is lexed as an identifier.
const std::unordered_map<std::u16string, Kw>& Keywords() {
  static const std::unordered_map<std::u16string, Kw> table = {
      {u"and", Kw::kAnd},
      {u"array", Kw::kArray},
      {u"as", Kw::kAs},
      {u"begin", Kw::kBegin},
      {u"case", Kw::kCase},
      {u"class", Kw::kClass},
      {u"const", Kw::kConst},
      {u"div", Kw::kDiv},
      {u"do", Kw::kDo},
      {u"downto", Kw::kDownto},
      {u"else", Kw::kElse},
      {u"end", Kw::kEnd},
      {u"except", Kw::kExcept},
      {u"external", Kw::kExternal},
      {u"finally", Kw::kFinally},
      {u"for", Kw::kFor},
      {u"forward", Kw::kForward},
      {u"function", Kw::kFunction},
      {u"if", Kw::kIf},
      {u"implementation", Kw::kImplementation},
      {u"in", Kw::kIn},
      {u"initialization", Kw::kInitialization},
      {u"finalization", Kw::kFinalization},
      {u"interface", Kw::kInterface},
      {u"is", Kw::kIs},
      {u"mod", Kw::kMod},
      {u"nil", Kw::kNil},
      {u"not", Kw::kNot},
      {u"of", Kw::kOf},
      {u"or", Kw::kOr},
      {u"procedure", Kw::kProcedure},
      {u"program", Kw::kProgram},
      {u"raise", Kw::kRaise},
      {u"record", Kw::kRecord},
      {u"repeat", Kw::kRepeat},
      {u"set", Kw::kSet},
      {u"shl", Kw::kShl},
      {u"shr", Kw::kShr},
      {u"then", Kw::kThen},
      {u"to", Kw::kTo},
      {u"try", Kw::kTry},
      {u"type", Kw::kType},
      {u"unit", Kw::kUnit},
      {u"until", Kw::kUntil},
      {u"uses", Kw::kUses},
      {u"var", Kw::kVar},
      {u"while", Kw::kWhile},
      {u"with", Kw::kWith},
      {u"xor", Kw::kXor},
  };
  return table;
}

// Any UTF-16 unit from 0xC0 up counts as a letter, so accented letters can form identifiers;
// digits may follow the first unit but never start one.
bool IsIdentStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0xC0; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

class Lexer {
 public:
  Lexer(std::u16string_view source, const std::string& unit) : src_(source), unit_(unit) {}

  std::vector<Token> Run() {
    std::vector<Token> tokens;
    for (;;) {
      SkipBlanksAndComments();
      Token t;
      t.line = line_;
      t.column = Column();
      // The default Token has kind kEnd, so the end token only needs the final line and column
      // stamped on it.
      if (pos_ >= src_.size()) {
        tokens.push_back(std::move(t));
        return tokens;
      }
      const char16_t c = src_[pos_];
      // '#' starts a string as well, because a character code such as #13 is a string literal on
      // its own.
      if (IsIdentStart(c))
        ReadIdentifier(t);
      else if (IsDigit(c))
        ReadNumber(t);
      else if (c == u'$')
        ReadHex(t);
      else if (c == u'\'' || c == u'#')
        ReadString(t);
      else
        ReadSymbol(t);
      tokens.push_back(std::move(t));
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& message, int line, int column) {
    throw CompileError(message, unit_, line, column);
  }
  // 1-based count of UTF-16 units since the last newline; a tab counts as one column.
  int Column() const { return static_cast<int>(pos_ - line_start_) + 1; }
  // Returns NUL past the end, so readers can look one or two units ahead without checking bounds.
  char16_t Peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : u'\0'; }
  void Advance() {
    // Only '\n' ends a line; in CRLF text the '\r' is just a blank before it.
    if (src_[pos_] == u'\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  void SkipBlanksAndComments() {
    while (pos_ < src_.size()) {
      const char16_t c = src_[pos_];
      // Every unit up to and including space is a blank, control characters included.
      if (c <= u' ') {
        Advance();
      } else if (c == u'/' && Peek(1) == u'/') {
        while (pos_ < src_.size() && src_[pos_] != u'\n') Advance();
      } else if (c == u'{') {
        // Remembers where the comment opened so an unterminated one is reported there; braces do
        // not nest, and {$..} directives are skipped the same way.
        const int line = line_, column = Column();
        while (pos_ < src_.size() && src_[pos_] != u'}') Advance();
        if (pos_ >= src_.size()) Fail("Unterminated comment", line, column);
        Advance();
      } else if (c == u'(' && Peek(1) == u'*') {
        const int line = line_, column = Column();
        Advance();
        Advance();
        while (pos_ < src_.size() && (src_[pos_] != u'*' || Peek(1) != u')')) Advance();
        if (pos_ >= src_.size()) Fail("Unterminated comment", line, column);
        Advance();
        Advance();
      } else {
        return;
      }
    }
  }

  void ReadIdentifier(Token& t) {
    const size_t start = pos_;
    while (pos_ < src_.size() && (IsIdentStart(src_[pos_]) || IsDigit(src_[pos_]))) Advance();
    // The spelling is kept as written for messages, and the folded form is used for keyword and
    // name comparison.
    t.text.assign(src_.substr(start, pos_ - start));
    t.folded = FoldName(t.text);
    auto it = Keywords().find(t.folded);
    if (it != Keywords().end()) {
      t.kind = Tok::kKeyword;
      t.keyword = it->second;
    } else {
      t.kind = Tok::kIdent;
    }
  }

  void ReadNumber(Token& t) {
    const size_t start = pos_;
    while (IsDigit(Peek())) Advance();
    bool is_float = false;
    // "1..5" is a range, not the float "1." followed by ".5".
    if (Peek() == u'.' && IsDigit(Peek(1))) {
      is_float = true;
      Advance();
      while (IsDigit(Peek())) Advance();
    }
    if (Peek() == u'e' || Peek() == u'E') {
      const char16_t next = Peek(1);
      // An exponent needs a digit after 'e' or after its sign: in "2e+x" the 'e' is not taken and
      // starts an identifier after the integer 2.
      if (IsDigit(next) || ((next == u'+' || next == u'-') && IsDigit(Peek(2)))) {
        is_float = true;
        Advance();
        Advance();
        while (IsDigit(Peek())) Advance();
      }
    }
    std::string ascii;
    // Every scanned unit is an ASCII digit, '.', 'e' or sign, so narrowing to char loses nothing.
    for (size_t i = start; i < pos_; ++i) ascii.push_back(static_cast<char>(src_[i]));
    if (is_float) {
      t.kind = Tok::kFloat;
      std::from_chars(ascii.data(), ascii.data() + ascii.size(), t.real);
      return;
    }
    t.kind = Tok::kInteger;
    auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), t.integer);
    // "9223372036854775808" parses into uint64 but exceeds INT64_MAX and fails; text beyond
    // uint64's range fails through ec.
    if (result.ec != std::errc() || t.integer > uint64_t(INT64_MAX))
      Fail("Integer constant too large", t.line, t.column);
  }

  void ReadHex(Token& t) {
    Advance();
    const size_t start = pos_;
    while (IsHexDigit(Peek())) Advance();
    if (pos_ == start) Fail("Hexadecimal digits expected after '$'", t.line, t.column);
    // The limit counts digits, leading zeros included; 16 hex digits always fit uint64, so values
    // above INT64_MAX are accepted here.
    if (pos_ - start > 16) Fail("Integer constant too large", t.line, t.column);
    std::string ascii;
    for (size_t i = start; i < pos_; ++i) ascii.push_back(static_cast<char>(src_[i]));
    std::from_chars(ascii.data(), ascii.data() + ascii.size(), t.integer, 16);
    t.kind = Tok::kInteger;
  }

  // A string literal: quoted pieces ('it''s') and character codes (#13, #$0A) written together.
  void ReadString(Token& t) {
    t.kind = Tok::kString;
    for (;;) {
      // Quoted pieces and codes may alternate freely: 'a'#13'b' is one token with the text a, CR,
      // b.
      if (Peek() == u'\'') {
        const int line = line_, column = Column();
        Advance();
        for (;;) {
          // A quoted piece may not cross a line, and the error points at its opening quote.
          if (pos_ >= src_.size() || src_[pos_] == u'\n') Fail("Unterminated string", line, column);
          if (src_[pos_] == u'\'') {
            if (Peek(1) == u'\'') {
              t.text.push_back(u'\'');
              Advance();
              Advance();
              continue;
            }
            Advance();
            break;
          }
          t.text.push_back(src_[pos_]);
          Advance();
        }
      } else if (Peek() == u'#') {
        const int line = line_, column = Column();
        Advance();
        uint32_t code = 0;
        size_t digits = 0;
        if (Peek() == u'$') {
          Advance();
          // Capping the digit count (6 hex, 7 decimal) keeps code from overflowing uint32 before
          // the range check below.
          while (IsHexDigit(Peek()) && digits < 6) {
            const char16_t c = Peek();
            // c | 0x20 lowercases an ASCII hex letter, so 'A' (0x41) becomes 'a' and 'A'..'F' map
            // to 10..15.
            code = code * 16 + (IsDigit(c) ? c - u'0' : (c | 0x20) - u'a' + 10);
            Advance();
            ++digits;
          }
        } else {
          while (IsDigit(Peek()) && digits < 7) {
            code = code * 10 + (Peek() - u'0');
            Advance();
            ++digits;
          }
        }
        // A code must fit one UTF-16 unit; a '#' or '#$' with no digits after it fails too.
        if (digits == 0 || code > 0xFFFF) Fail("Invalid character code", line, column);
        t.text.push_back(static_cast<char16_t>(code));
      } else {
        // Anything else ends the literal, so 'a' 'b' with a blank between them gives two string
        // tokens.
        return;
      }
    }
  }

  void ReadSymbol(Token& t) {
    t.kind = Tok::kSymbol;
    const char16_t c = src_[pos_];
    const char16_t n = Peek(1);
    // Two-unit forms (:=, <>, <=, >=, ..) are checked against the next unit before their one-unit
    // prefix is taken.
    auto take = [&](Sym s, int width) {
      t.symbol = s;
      for (int i = 0; i < width; ++i) Advance();
    };
    switch (c) {
      case u':':
        return n == u'=' ? take(Sym::kAssign, 2) : take(Sym::kColon, 1);
      case u'=':
        return take(Sym::kEq, 1);
      case u'<':
        if (n == u'>') return take(Sym::kNe, 2);
        return n == u'=' ? take(Sym::kLe, 2) : take(Sym::kLt, 1);
      case u'>':
        return n == u'=' ? take(Sym::kGe, 2) : take(Sym::kGt, 1);
      case u'+':
        return take(Sym::kPlus, 1);
      case u'-':
        return take(Sym::kMinus, 1);
      case u'*':
        return take(Sym::kStar, 1);
      case u'/':
        return take(Sym::kSlash, 1);
      case u'(':
        return take(Sym::kLParen, 1);
      case u')':
        return take(Sym::kRParen, 1);
      case u'[':
        return take(Sym::kLBracket, 1);
      case u']':
        return take(Sym::kRBracket, 1);
      case u',':
        return take(Sym::kComma, 1);
      case u';':
        return take(Sym::kSemicolon, 1);
      case u'.':
        return n == u'.' ? take(Sym::kDotDot, 2) : take(Sym::kDot, 1);
      case u'@':
        return take(Sym::kAt, 1);
      case u'^':
        return take(Sym::kCaret, 1);
      default:
        // Any unit not listed, such as '}' or '"', stops tokenizing with that character quoted in
        // the message.
        Fail("Illegal character in input file: '" + Utf16ToUtf8(std::u16string(1, c)) + "'", t.line, t.column);
    }
  }

  std::u16string_view src_;
  // A reference, so the unit name must outlive the Lexer; Tokenize keeps both within one call.
  const std::string& unit_;
  size_t pos_ = 0;
  int line_ = 1;
  // Offset of the current line's first unit, moved by Advance when it passes a newline and used by
  // Column.
  size_t line_start_ = 0;
};

}  // namespace

std::vector<Token> Tokenize(std::u16string_view source, const std::string& unit_name) {
  return Lexer(source, unit_name).Run();
}

// Gives a symbol's source spelling for messages; kNone gives empty text.
const char* SymbolText(Sym symbol) {
  switch (symbol) {
    case Sym::kAssign:
      return ":=";
    case Sym::kEq:
      return "=";
    case Sym::kNe:
      return "<>";
    case Sym::kLt:
      return "<";
    case Sym::kLe:
      return "<=";
    case Sym::kGt:
      return ">";
    case Sym::kGe:
      return ">=";
    case Sym::kPlus:
      return "+";
    case Sym::kMinus:
      return "-";
    case Sym::kStar:
      return "*";
    case Sym::kSlash:
      return "/";
    case Sym::kLParen:
      return "(";
    case Sym::kRParen:
      return ")";
    case Sym::kLBracket:
      return "[";
    case Sym::kRBracket:
      return "]";
    case Sym::kComma:
      return ",";
    case Sym::kSemicolon:
      return ";";
    case Sym::kColon:
      return ":";
    case Sym::kDot:
      return ".";
    case Sym::kDotDot:
      return "..";
    case Sym::kAt:
      return "@";
    case Sym::kCaret:
      return "^";
    case Sym::kNone:
      break;
  }
  return "";
}

}  // namespace kestrune::scripter

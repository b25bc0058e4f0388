// Writing the document model as UTF-8 text XML. Nothing is added or re-indented: white-space
// nodes carry the layout, and characters that parsing would normalise are written as references.
#include <string>

#include "base/error.h"
#include "platform/xml/text_xml.h"

namespace kestrune::xml {
namespace {

// Escapes text for content (quote '\0') or for an attribute value delimited by quote. '&', '<' and
// '>' are always escaped, so a "]]>" in text is never read as markup. '\r' always becomes "&#13;"
// because end-of-line handling would turn a literal CR into LF. Only the delimiting quote needs a
// reference; the other quote is kept as written.
void AppendEscaped(std::string& out, std::string_view text, char quote) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '"':
        out += quote == '"' ? "&quot;" : "\"";
        break;
      case '\'':
        out += quote == '\'' ? "&apos;" : "'";
        break;
      // In an attribute value, parsing would replace a literal newline or tab with a space, so
      // both become character references there; in content they stay as they are.
      case '\n':
        out += quote ? "&#10;" : "\n";
        break;
      case '\t':
        out += quote ? "&#9;" : "\t";
        break;
      default:
        out += c;
    }
  }
}

// Any style other than kSingle gives double quotes.
char QuoteChar(QuoteStyle style) { return style == QuoteStyle::kSingle ? '\'' : '"'; }

void AppendQuoted(std::string& out, std::string_view text, QuoteStyle style) {
  const char q = QuoteChar(style);
  out += q;
  AppendEscaped(out, text, q);
  out += q;
}

// Writes each attribute as name="value" in the node's order, with names unescaped. With
// force_utf8, used only for the XML declaration, an attribute named encoding gets the value UTF-8
// whatever it held, since the output is always UTF-8.
void AppendAttributes(std::string& out, const Node& node, bool force_utf8) {
  for (const auto& a : node.attributes()) {
    out += ' ';
    out += a->name();
    out += '=';
    const bool is_encoding = force_utf8 && a->name() == "encoding";
    AppendQuoted(out, is_encoding ? std::string_view("UTF-8") : std::string_view(a->text()), a->quote_style());
  }
}

// A literal goes in the quotes it was written with; text holding that quote needs the other.
void AppendLiteral(std::string& out, const Node::Literal& literal) {
  // Literals are not escaped, so the quote is switched instead: a double-quoted literal a"b is
  // written as 'a"b'.
  char q = QuoteChar(literal.quote);
  if (literal.text.find(q) != std::string::npos) q = q == '"' ? '\'' : '"';
  out += ' ';
  out += q;
  out += literal.text;
  out += q;
}

const char* DtdKeyword(NodeType type) {
  switch (type) {
    case NodeType::kDtdElement:
      return "ELEMENT";
    case NodeType::kDtdAttList:
      return "ATTLIST";
    case NodeType::kDtdEntity:
      return "ENTITY";
    default:
      return "NOTATION";
  }
}

void WriteNode(std::string& out, const Node& node) {
  switch (node.type()) {
    case NodeType::kElement: {
      if (node.name().empty()) throw FormatError("an element without a name cannot be written as text");
      out += '<';
      out += node.name();
      AppendAttributes(out, node, false);
      // Only a childless element not marked kFull is self-closed; an element with children gets a
      // start tag, its children in order and an end tag.
      if (node.children().empty() && node.closing_style() != ClosingStyle::kFull) {
        out += "/>";
        break;
      }
      out += '>';
      for (const auto& c : node.children()) WriteNode(out, *c);
      out += "</";
      out += node.name();
      out += '>';
      break;
    }
    case NodeType::kAttribute:
      break;  // written with its element
    case NodeType::kCharData:
    case NodeType::kWhiteSpace:
      AppendEscaped(out, node.text(), '\0');
      break;
    case NodeType::kComment:
      // Comment, instruction and conditional-section text is written as it stands, without
      // escaping.
      out += "<!--" + node.text() + "-->";
      break;
    case NodeType::kCData: {
      // Each "]]>" becomes "]]]]><![CDATA[>", so one section ends after "]]" and the next starts
      // with ">". The replacement is 15 characters, so the search resumes just past it. For
      // example, "a]]>b" is written as "<![CDATA[a]]]]><![CDATA[>b]]>".
      std::string text = node.text();
      // "]]>" inside a section is split across two sections.
      for (size_t at = text.find("]]>"); at != std::string::npos; at = text.find("]]>", at + 15))
        text.replace(at, 3, "]]]]><![CDATA[>");
      out += "<![CDATA[" + text + "]]>";
      break;
    }
    case NodeType::kConditionalSection:
      out += "<![" + node.text() + "]]>";
      break;
    case NodeType::kDeclaration:
      out += "<?xml";
      AppendAttributes(out, node, true);
      out += "?>";
      break;
    case NodeType::kStyleSheet:
      out += "<?xml-stylesheet";
      AppendAttributes(out, node, false);
      out += "?>";
      break;
    case NodeType::kInstruction:
      out += "<?" + node.text() + "?>";
      break;
    case NodeType::kDocType:
      out += "<!DOCTYPE " + node.name();
      // text() holds the kind of external id; any other value writes the name alone. A non-empty
      // child list becomes the internal subset in brackets.
      if (node.text() == "PUBLIC") {
        out += " PUBLIC";
        AppendLiteral(out, node.public_literal());
        AppendLiteral(out, node.system_literal());
      } else if (node.text() == "SYSTEM") {
        out += " SYSTEM";
        AppendLiteral(out, node.system_literal());
      }
      if (!node.children().empty()) {
        out += " [";
        for (const auto& c : node.children()) WriteNode(out, *c);
        out += ']';
      }
      out += '>';
      break;
    case NodeType::kDtdElement:
    case NodeType::kDtdAttList:
    case NodeType::kDtdEntity:
    case NodeType::kDtdNotation:
      // Each child's text is appended after a space as it stands, so the children must hold the
      // declaration's parts in written form.
      out += std::string("<!") + DtdKeyword(node.type()) + ' ' + node.name();
      for (const auto& c : node.children()) out += ' ' + c->text();
      out += '>';
      break;
    case NodeType::kQuotedText:
      AppendQuoted(out, node.text(), node.quote_style());
      break;
  }
}

}  // namespace

// Top-level nodes are joined by one '\n' with none after the last; nothing is inserted between an
// element's children.
std::string WriteTextXml(const Document& document) {
  std::string out;
  for (size_t i = 0; i < document.nodes().size(); ++i) {
    if (i > 0) out += '\n';
    WriteNode(out, *document.nodes()[i]);
  }
  return out;
}

}  // namespace kestrune::xml

// TStringList: the order of sorted lists (letter case ignored unless CaseSensitive is set),
// lookups by halves and by hash, Duplicates, and the changes a sorted list refuses.
#include <gtest/gtest.h>

#include "script_runner.h"

namespace kestrune::scripter {
namespace {

using testing::ScriptRunner;

// One table row: name becomes the test name through CaseName, body is spliced between the fixed
// prologue and "end.", and output is the exact text of every Print, with "|" after each value.
struct ListCase {
  const char* name;
  const char* body;  // statements; L is a fresh TStringList, i an Integer, f a Boolean
  const char* output;
};

// Join prints each item followed by ",", so a list shows as "a,A1,b,B2,C,|". In the first row the
// case-insensitive order puts 'A1' after 'a' and 'B2' after 'b', since a text sorts before the
// longer texts it begins. There, IndexOf('c') finds 'C' at 4 and IndexOf('A2') finds nothing, so
// it gives -1. A fresh list compares Duplicates = dupIgnore as True, so Add of 'X' against 'x'
// answers 0, the index of the text kept.
const ListCase kCases[] = {
    {"a sorted list ignores letter case",
     "L.Sorted := True; L.Add('b'); L.Add('B2'); L.Add('a'); L.Add('C'); L.Add('A1'); Print(Join(L)); "
     "Print(L.IndexOf('c')); Print(L.IndexOf('b2')); Print(L.IndexOf('A')); Print(L.IndexOf('B')); "
     "Print(L.IndexOf('A2'));",
     "a,A1,b,B2,C,|4|3|0|2|-1|"},
    {"CaseSensitive orders by code",
     "L.CaseSensitive := True; L.Sorted := True; L.Add('b'); L.Add('B'); L.Add('a'); L.Add('A'); Print(Join(L)); "
     "Print(L.IndexOf('a')); Print(L.IndexOf('A')); Print(L.IndexOf('c'));",
     "A,B,a,b,|2|0|-1|"},
    {"a text comes before the longer texts it begins",
     "L.Sorted := True; L.Add('abc'); L.Add('AB'); L.Add('abcd'); L.Add('a'); L.Add(''); Print(Join(L)); "
     "Print(L.IndexOf('')); Print(L.IndexOf('ABCD'));",
     ",a,AB,abc,abcd,|0|4|"},
    {"Sort ignores case and keeps equal texts in their order",
     "L.Add('beta'); L.Add('Alpha'); L.Add('BETA'); L.Add('alpha'); L.Sort; Print(Join(L)); Print(L.Sorted); "
     "L.CaseSensitive := True; L.Sort; Print(Join(L));",
     "Alpha,alpha,beta,BETA,|False|Alpha,BETA,alpha,beta,|"},
    {"Find tells where a missing text would go",
     "L.Sorted := True; L.Add('delta'); L.Add('Alpha'); L.Add('charlie'); L.Add('Bravo'); L.Add('echo'); "
     "f := L.Find('BRAVO', i); Print(f); Print(i); f := L.Find('b', i); Print(f); Print(i); "
     "f := L.Find('zulu', i); Print(f); Print(i); f := L.Find('', i); Print(f); Print(i); "
     "Print(L.IndexOf('Charlie')); Print(L.IndexOf('alph'));",
     "True|1|False|1|False|5|False|0|2|-1|"},
    {"dupIgnore keeps the first of equal texts",
     "L.Sorted := True; Print(L.Add('x')); Print(L.Add('X')); Print(L.Add('y')); Print(Join(L)); "
     "Print(L.Duplicates = dupIgnore);",
     "0|0|1|x,y,|True|"},
    {"dupAccept puts a text before its equals",
     "L.Sorted := True; L.Duplicates := dupAccept; L.Add('b'); L.Add('a'); Print(L.Add('B')); Print(Join(L)); "
     "Print(L.IndexOf('b')); f := L.Find('b', i); Print(i);",
     "1|a,B,b,|1|1|"},
    {"dupError refuses an equal text",
     "L.Sorted := True; L.Duplicates := dupError; L.Add('one'); "
     "try L.Add('ONE'); except on E: Exception do Print(E.ClassName + ': ' + E.Message); end; Print(L.Count);",
     "EStringListError: String list does not allow duplicates|1|"},
    {"an unsorted list keeps duplicates",
     "L.Duplicates := dupError; L.Add('a'); L.Add('A'); Print(L.Count); Print(L.IndexOf('a'));", "2|0|"},
    {"Text on a sorted list sorts and drops duplicates",
     "L.Sorted := True; L.Text := 'b'#13#10'A'#13#10'a'#13#10'c'; Print(Join(L));", "A,b,c,|"},
    {"CaseSensitive on a sorted list sorts again",
     "L.Duplicates := dupAccept; L.Sorted := True; L.Add('b'); L.Add('a'); L.Add('B'); L.CaseSensitive := True; "
     "Print(Join(L)); Print(L.IndexOf('b')); L.CaseSensitive := False; Print(Join(L)); Print(L.IndexOf('b'));",
     "B,a,b,|2|a,B,b,|1|"},
    {"a sorted list refuses texts put at a place",
     "L.Sorted := True; L.Add('a'); try L.Insert(0, 'b'); except on E: Exception do Print(E.Message); end; "
     "try L[0] := 'z'; except on E: Exception do Print(E.Message); end; L.Sorted := False; L.Insert(0, 'b'); "
     "Print(Join(L));",
     "Operation not allowed on sorted list|Operation not allowed on sorted list|b,a,|"},
    // The unsorted list's lookups go through its hash index from the second on; every change
    // must show in the next answer.
    {"unsorted lookups follow every change",
     "for i := 0 to 19 do L.Add('item' + IntToStr(i)); Print(L.IndexOf('ITEM5')); Print(L.IndexOf('item19')); "
     "L.Add('Item5'); Print(L.IndexOf('item5')); L.Delete(0); Print(L.IndexOf('item5')); "
     "L.Insert(0, 'ITEM19'); Print(L.IndexOf('item19')); L[1] := 'moved'; Print(L.IndexOf('item1')); "
     "Print(L.IndexOf('moved')); L.Add('new'); Print(L.IndexOf('NEW')); L.Clear; Print(L.IndexOf('new'));",
     "5|19|5|4|0|-1|1|21|-1|"},
    {"unsorted lookups with CaseSensitive",
     "for i := 0 to 19 do L.Add('item' + IntToStr(i)); L.Add('ITEM3'); L.CaseSensitive := True; "
     "Print(L.IndexOf('ITEM3')); Print(L.IndexOf('item3')); Print(L.IndexOf('Item3')); "
     "L.CaseSensitive := False; Print(L.IndexOf('ITEM3')); Print(L.IndexOf('Item3'));",
     "20|3|-1|3|3|"},
    {"an index grown by many appends",
     "for i := 0 to 999 do begin L.Add('k' + IntToStr(i mod 500)); if L.IndexOf('K' + IntToStr(i mod 500)) <> "
     "i mod 500 then Print(i); end; Print(L.IndexOf('k499')); Print(L.IndexOf('k500')); Print(L.Count);",
     "499|-1|1000|"},
};

// Parameterized over kCases, so each row is one test.
class StringListTest : public ::testing::TestWithParam<ListCase> {};

// Each row gets a fresh ScriptRunner, so no list or output carries over from one row to the next.
TEST_P(StringListTest, Prints) {
  const ListCase& c = GetParam();
  ScriptRunner runner;
  // The prologue declares Join and the variables L, i and f, and creates L. The row's statements
  // follow on their own line, and "end." closes the main block.
  const auto run =
      runner.Run(std::string("function Join(L: TStringList): string; var i: Integer;\n"
                             "begin Result := ''; for i := 0 to L.Count - 1 do Result := Result + L[i] + ','; end;\n"
                             "var L: TStringList; i: Integer; f: Boolean;\n"
                             "begin L := TStringList.Create;\n") +
                 c.body + "\nend.");
  // No row may end in a script error. Rows that expect an exception, such as the dupError one,
  // catch it themselves and print its message.
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.output, c.output);
}

// gtest names may hold only letters, digits and underscores, so every other byte becomes '_'. For
// example, "dupError refuses an equal text" gives "dupError_refuses_an_equal_text". The cast to
// unsigned char keeps isalnum defined for bytes above 127.
std::string CaseName(const ::testing::TestParamInfo<ListCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The rows appear as Classes/StringListTest.Prints/ followed by the row's CaseName.
INSTANTIATE_TEST_SUITE_P(Classes, StringListTest, ::testing::ValuesIn(kCases), CaseName);

// Adds to a sorted list that nothing reads between: each answers the position the text takes,
// and the list ends in the order a sort gives.
TEST(StringListTest, ManyAddsToASortedListAnswerTheirPositions) {
  // M is an unsorted copy used as reference. Before each Add, the script counts the entries of M
  // that CompareText puts below x, which is where a case-insensitive sorted list must insert x,
  // and it counts every Add that answers otherwise. Every third text is upper-cased, so both
  // letter cases are mixed. Afterwards M.Sort must give L's order item by item, and 'k7919' added
  // at the end must land where IndexOf finds it in upper case.
  ScriptRunner runner;
  const auto run = runner.Run(
      "var L, M: TStringList; i, j, p, wrong: Integer; x: string;\n"
      "begin L := TStringList.Create; M := TStringList.Create; L.Sorted := True; wrong := 0;\n"
      "  for i := 0 to 299 do begin\n"
      "    x := 'k' + IntToStr(i * 7919 mod 1000); if i mod 3 = 0 then x := UpperCase(x);\n"
      "    p := 0; for j := 0 to M.Count - 1 do if CompareText(M[j], x) < 0 then p := p + 1;\n"
      "    if L.Add(x) <> p then wrong := wrong + 1;\n"
      "    M.Add(x);\n"
      "  end;\n"
      "  Print(wrong); M.Sort; Print(L.Count);\n"
      "  for i := 0 to M.Count - 1 do if M[i] <> L[i] then wrong := wrong + 1;\n"
      "  Print(wrong); Print(L.IndexOf('K0') = 0); Print(L.Add('k7919') = L.IndexOf('K7919'));\n"
      "end.");
  EXPECT_EQ(run.error, "");
  // Expected: no wrong positions, 300 items (so no text was dropped as a duplicate), no order
  // mismatch, 'K0' first, and the last Add agreeing with IndexOf.
  EXPECT_EQ(run.output, "0|300|0|True|True|");
}

}  // namespace
}  // namespace kestrune::scripter

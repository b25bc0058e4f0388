// The script engine beside Lua 5.4 and CPython on the same programs, in one run: Integer and
// Int64 counting loops, a recursive fib, text building (appends and a join), a loop over an
// array of records, lookups in a sorted string list, text taken apart with Pos/Copy/Delete,
// a split and join of many lines, short-text work, a shell sort and a method call on a
// component. Each program prints its result in every
// language (they must agree) and its CPU time; the ratios are ours over theirs.
//   bench_script_languages_bench [rounds] [name]   (default 3; each figure is the median of the
//   rounds; with a name, only the programs whose name contains it)
// lua5.4 and python3 must be on the PATH (Debian's lua5.4 and python3 packages).
#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/scripter/tree.h"
#include "script/script_calls.h"
#include "script/unit_engine.h"

namespace {

// Every program is a function Run(n) in each language; `n` is the program's size.
struct Program {
  // Matched as a substring against the second command-line argument to pick which programs run.
  const char* name;
  // Passed as Run's one argument in all three languages; for ours it becomes a 32-bit Integer
  // Variant.
  int n;
  // Source in the engine's own language, compiled by RunOurs, whose Run is then looked up by name.
  const char* ours;
  // Lua source defining a global Run; RunLua appends the timing code after it.
  const char* lua;
  // Python source defining Run at module level; RunPython appends the timing code after it.
  const char* python;
};

// All three programs of an entry must give the same result text or main stops. Worked sizes: the
// Integer loop adds i mod 10, so n = 10 gives 1+…+9+0 = 45; the Int64 loop's sum up to 10,000,000
// is 50,000,005,000,000, past 32 bits; split with Delete at n = 3 gives "3;2;1;", length 6 plus
// its first item 3 = 9; string work at i = 1 gives "ITEM 1", length 6 plus M at 4 = 10, which
// Python matches with find + 1 and Lua with find or 0.
const Program kPrograms[] = {
    {"Integer loop", 10'000'000,
     "function Run(n: Integer): Integer; var i, s: Integer;\n"
     "begin s := 0; for i := 1 to n do s := s + i mod 10; Result := s; end;\n",
     "function Run(n) local s = 0 for i = 1, n do s = s + i % 10 end return s end",
     "def Run(n):\n  s = 0\n  for i in range(1, n + 1): s = s + i % 10\n  return s\n"},
    {"Int64 loop", 10'000'000,
     "function Run(n: Integer): Int64; var i: Integer; s: Int64;\n"
     "begin s := 0; for i := 1 to n do s := s + i; Result := s; end;\n",
     "function Run(n) local s = 0 for i = 1, n do s = s + i end return s end",
     "def Run(n):\n  s = 0\n  for i in range(1, n + 1): s = s + i\n  return s\n"},
    {"fib(27)", 27,
     "function Fib(n: Integer): Integer;\n"
     "begin if n < 2 then Result := n else Result := Fib(n - 1) + Fib(n - 2); end;\n"
     "function Run(n: Integer): Integer; begin Result := Fib(n); end;\n",
     "local function Fib(n) if n < 2 then return n end return Fib(n - 1) + Fib(n - 2) end\n"
     "function Run(n) return Fib(n) end",
     "def Fib(n):\n  return n if n < 2 else Fib(n - 1) + Fib(n - 2)\n"
     "def Run(n): return Fib(n)\n"},
    // 100 rounds of 10,000 appends to a list and a join of the list.
    {"text building", 100,
     "function Run(n: Integer): Integer; var r, i: Integer; list: TStringList; s: string;\n"
     "begin Result := 0;\n"
     "  for r := 1 to n do begin\n"
     "    list := TStringList.Create;\n"
     "    for i := 1 to 10000 do list.Add(IntToStr(i));\n"
     "    s := list.Text; Result := Result + Length(s);\n"
     "  end;\n"
     "end;\n",
     "function Run(n) local total = 0\n"
     "  for r = 1, n do local t = {}\n"
     "    for i = 1, 10000 do t[#t + 1] = tostring(i) end\n"
     "    local s = table.concat(t, '\\r\\n') .. '\\r\\n'; total = total + #s\n"
     "  end return total end",
     "def Run(n):\n  total = 0\n  for r in range(n):\n    t = []\n"
     "    for i in range(1, 10001): t.append(str(i))\n"
     "    s = '\\r\\n'.join(t) + '\\r\\n'\n    total += len(s)\n  return total\n"},
    // 1,000 records of (price, quantity), summed over 1,000 times.
    {"array of records", 1000,
     "function Run(n: Integer): Int64; var items: array of Variant; i, r: Integer; total: Int64;\n"
     "begin SetLength(items, 1000);\n"
     "  for i := 0 to 999 do items[i] := [i mod 17, i mod 5 + 1];\n"
     "  total := 0;\n"
     "  for r := 1 to n do\n"
     "    for i := 0 to 999 do total := total + items[i][0] * items[i][1];\n"
     "  Result := total;\n"
     "end;\n",
     "function Run(n) local items = {}\n"
     "  for i = 0, 999 do items[i + 1] = {price = i % 17, quantity = i % 5 + 1} end\n"
     "  local total = 0\n"
     "  for r = 1, n do for i = 1, 1000 do local it = items[i]; total = total + it.price * it.quantity end end\n"
     "  return total end",
     "def Run(n):\n  items = [{'price': i % 17, 'quantity': i % 5 + 1} for i in range(1000)]\n  total = 0\n"
     "  for r in range(n):\n    for it in items: total += it['price'] * it['quantity']\n  return total\n"},
    // A sorted list of 10,000 keys asked for the position of a key written in another case.
    {"sorted list IndexOf", 200'000,
     "function Run(n: Integer): Integer; var list: TStringList; i, total: Integer;\n"
     "begin list := TStringList.Create; list.Sorted := True;\n"
     "  for i := 0 to 9999 do list.Add('Key' + IntToStr(i * 7919 mod 10007));\n"
     "  total := 0;\n"
     "  for i := 1 to n do total := total + list.IndexOf('KEY' + IntToStr(i mod 10007));\n"
     "  Result := total;\n"
     "end;\n",
     "function Run(n) local keys = {}\n"
     "  for i = 0, 9999 do keys[#keys + 1] = ('Key' .. tostring(i * 7919 % 10007)):lower() end\n"
     "  table.sort(keys)\n"
     "  local function IndexOf(s) s = s:lower() local lo, hi = 1, #keys\n"
     "    while lo <= hi do local mid = (lo + hi) // 2 local k = keys[mid]\n"
     "      if k < s then lo = mid + 1 elseif k > s then hi = mid - 1 else return mid - 1 end end\n"
     "    return -1 end\n"
     "  local total = 0\n"
     "  for i = 1, n do total = total + IndexOf('KEY' .. tostring(i % 10007)) end\n"
     "  return total end",
     "import bisect\n"
     "def Run(n):\n  keys = sorted(('Key' + str(i * 7919 % 10007)).lower() for i in range(10000))\n  total = 0\n"
     "  for i in range(1, n + 1):\n    s = ('KEY' + str(i % 10007)).lower(); j = bisect.bisect_left(keys, s)\n"
     "    total += j if j < len(keys) and keys[j] == s else -1\n  return total\n"},
    // A comma list of n items taken apart from the front with Pos, Copy and Delete, and its
    // items joined again in reverse order.
    {"split with Delete", 20'000,
     "function Run(n: Integer): Integer; var s, joined: string; list: TStringList; i, p: Integer;\n"
     "begin s := '';\n"
     "  for i := 1 to n do s := s + IntToStr(i) + ',';\n"
     "  list := TStringList.Create;\n"
     "  while Length(s) > 0 do begin\n"
     "    p := Pos(',', s); list.Add(Copy(s, 1, p - 1)); Delete(s, 1, p);\n"
     "  end;\n"
     "  joined := '';\n"
     "  for i := list.Count - 1 downto 0 do joined := joined + list[i] + ';';\n"
     "  Result := Length(joined) + StrToInt(Copy(joined, 1, Pos(';', joined) - 1));\n"
     "end;\n",
     "function Run(n) local s = ''\n"
     "  for i = 1, n do s = s .. tostring(i) .. ',' end\n"
     "  local list = {}\n"
     "  while #s > 0 do\n"
     "    local p = string.find(s, ',', 1, true); list[#list + 1] = s:sub(1, p - 1); s = s:sub(p + 1)\n"
     "  end\n"
     "  local parts = {}\n"
     "  for i = #list, 1, -1 do parts[#parts + 1] = list[i] end\n"
     "  local joined = table.concat(parts, ';') .. ';'\n"
     "  return #joined + tonumber(joined:sub(1, joined:find(';', 1, true) - 1)) end",
     "def Run(n):\n  s = ''\n  for i in range(1, n + 1): s = s + str(i) + ','\n  items = []\n"
     "  while len(s) > 0:\n    p = s.find(','); items.append(s[:p]); s = s[p + 1:]\n"
     "  joined = ';'.join(reversed(items)) + ';'\n"
     "  return len(joined) + int(joined[:joined.find(';')])\n"},
    // A text of 100,000 lines split into a list and joined again, n times.
    {"split and join", 10,
     "function Run(n: Integer): Integer; var list: TStringList; i, r: Integer; s: string;\n"
     "begin list := TStringList.Create;\n"
     "  for i := 1 to 100000 do list.Add('item' + IntToStr(i));\n"
     "  s := list.Text; Result := 0;\n"
     "  for r := 1 to n do begin list.Text := s; s := list.Text; Result := Result + list.Count; end;\n"
     "  Result := Result + Length(s);\n"
     "end;\n",
     "function Run(n) local t = {}\n"
     "  for i = 1, 100000 do t[#t + 1] = 'item' .. tostring(i) end\n"
     "  local s = table.concat(t, '\\r\\n') .. '\\r\\n'; local total = 0\n"
     "  for r = 1, n do local parts = {}\n"
     "    for line in s:gmatch('(.-)\\r\\n') do parts[#parts + 1] = line end\n"
     "    s = table.concat(parts, '\\r\\n') .. '\\r\\n'; total = total + #parts\n"
     "  end return total + #s end",
     "def Run(n):\n  s = '\\r\\n'.join('item' + str(i) for i in range(1, 100001)) + '\\r\\n'\n  total = 0\n"
     "  for r in range(n):\n    parts = s.split('\\r\\n'); parts.pop()\n"
     "    s = '\\r\\n'.join(parts) + '\\r\\n'; total += len(parts)\n  return total + len(s)\n"},
    // Concatenation, Copy, Pos and UpperCase on short texts.
    {"string work", 1'000'000,
     "function Run(n: Integer): Integer; var i, total: Integer; s, t: string;\n"
     "begin total := 0;\n"
     "  for i := 1 to n do begin\n"
     "    s := 'Item ' + IntToStr(i) + ' of the list';\n"
     "    t := UpperCase(Copy(s, 1, Pos(' of', s) - 1));\n"
     "    total := total + Length(t) + Pos('M', t);\n"
     "  end;\n"
     "  Result := total;\n"
     "end;\n",
     "function Run(n) local total = 0\n"
     "  for i = 1, n do\n"
     "    local s = 'Item ' .. tostring(i) .. ' of the list'\n"
     "    local t = string.upper(s:sub(1, string.find(s, ' of', 1, true) - 1))\n"
     "    total = total + #t + (string.find(t, 'M', 1, true) or 0)\n"
     "  end return total end",
     "def Run(n):\n  total = 0\n  for i in range(1, n + 1):\n    s = 'Item ' + str(i) + ' of the list'\n"
     "    t = s[:s.find(' of')].upper()\n    total += len(t) + t.find('M') + 1\n  return total\n"},
    // Shell sort (gaps halving) of n pseudo-random Integers, then a checksum of the order.
    {"shell sort", 200'000,
     "function Run(n: Integer): Int64; var a: array of Integer; i, j, gap, v: Integer; seed, sum: Int64;\n"
     "begin SetLength(a, n); seed := 12345;\n"
     "  for i := 0 to n - 1 do begin seed := seed * 16807 mod 2147483647; a[i] := seed mod 1000000; end;\n"
     "  gap := n div 2;\n"
     "  while gap > 0 do begin\n"
     "    for i := gap to n - 1 do begin\n"
     "      v := a[i]; j := i;\n"
     "      while (j >= gap) and (a[j - gap] > v) do begin a[j] := a[j - gap]; j := j - gap; end;\n"
     "      a[j] := v;\n"
     "    end;\n"
     "    gap := gap div 2;\n"
     "  end;\n"
     "  sum := 0;\n"
     "  for i := 0 to n - 1 do begin\n"
     "    sum := sum + a[i] * (i mod 100);\n"
     "    if (i > 0) and (a[i - 1] > a[i]) then Exit(-1);\n"
     "  end;\n"
     "  Result := sum;\n"
     "end;\n",
     "function Run(n) local a = {} local seed = 12345\n"
     "  for i = 0, n - 1 do seed = seed * 16807 % 2147483647; a[i] = seed % 1000000 end\n"
     "  local gap = n // 2\n"
     "  while gap > 0 do\n"
     "    for i = gap, n - 1 do local v = a[i] local j = i\n"
     "      while j >= gap and a[j - gap] > v do a[j] = a[j - gap]; j = j - gap end\n"
     "      a[j] = v end\n"
     "    gap = gap // 2 end\n"
     "  local sum = 0\n"
     "  for i = 0, n - 1 do sum = sum + a[i] * (i % 100); if i > 0 and a[i - 1] > a[i] then return -1 end end\n"
     "  return sum end",
     "def Run(n):\n  a = [0] * n; seed = 12345\n"
     "  for i in range(n):\n    seed = seed * 16807 % 2147483647; a[i] = seed % 1000000\n"
     "  gap = n // 2\n  while gap > 0:\n    for i in range(gap, n):\n      v = a[i]; j = i\n"
     "      while j >= gap and a[j - gap] > v:\n        a[j] = a[j - gap]; j -= gap\n      a[j] = v\n"
     "    gap //= 2\n  s = 0\n  for i in range(n):\n    s += a[i] * (i % 100)\n"
     "    if i > 0 and a[i - 1] > a[i]: return -1\n  return s\n"},
    // A control's method with four arguments, on the main window.
    {"component method", 1'000'000,
     "function Run(n: Integer): Integer; var i: Integer;\n"
     "begin for i := 1 to n do main.SetBounds(10, 20, 300 + i mod 7, 200); Result := n; end;\n",
     "local Control = {} Control.__index = Control\n"
     "function Control:SetBounds(l, t, w, h) self.left = l; self.top = t; self.width = w; self.height = h end\n"
     "local main = setmetatable({}, Control)\n"
     "function Run(n) for i = 1, n do main:SetBounds(10, 20, 300 + i % 7, 200) end return n end",
     "class Control:\n  def SetBounds(self, l, t, w, h):\n    self.left = l; self.top = t; self.width = w; self.height "
     "= h\n"
     "main = Control()\n"
     "def Run(n):\n  for i in range(1, n + 1): main.SetBounds(10, 20, 300 + i % 7, 200)\n  return n\n"},
};

// CPU time of this whole process, all threads included; like os.clock and process_time in the
// other interpreters, it keeps start-up and compiling out of the figure.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run's result as text, compared across languages, and its CPU seconds.
struct Timing {
  std::string result;
  double seconds = 0;
};

// Compiles the program in a fresh engine, finds Run and calls it with n; only the call sits
// between the two CPU readings, so compiling and the lookup are not timed.
Timing RunOurs(const Program& p) {
  kestrune::UnitEngine holder("bench.zvx");
  auto& engine = holder.engine();
  engine.main_script().SetSourceUtf8(p.ours);
  engine.Compile();
  const auto* routine = engine.RoutineByName(std::string_view("Run"));
  // Built as a 32-bit Integer to match Run's Integer parameter in every program.
  const kestrune::scripter::Variant args[] = {kestrune::scripter::Variant(static_cast<int32_t>(p.n))};
  const double start = CpuSeconds();
  const auto result = engine.CallRoutine(*routine, args);
  const double seconds = CpuSeconds() - start;
  // ScriptResultText turns the returned Variant into the text compared with the Lua and Python
  // output.
  return {kestrune::ScriptResultText(result), seconds};
}

// Runs a program in another interpreter, which times Run itself and prints "result seconds".
Timing RunOther(const std::string& command) {
  // Runs the command through the shell and reads all of its standard output.
  FILE* pipe = popen(command.c_str(), "r");
  // Failing to start the shell at all throws with the command.
  if (!pipe) throw std::runtime_error("cannot start: " + command);
  std::string out;
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  // A nonzero exit status, such as a script error or an interpreter not on the PATH, throws with
  // whatever the command printed.
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  // Splits at the first space: "45 0.001234\n" gives the result "45" and 0.001234 seconds, stod
  // stopping at the newline.
  const size_t space = out.find(' ');
  if (space == std::string::npos) throw std::runtime_error("unexpected output of " + command + ": " + out);
  return {out.substr(0, space), std::stod(out.substr(space + 1))};
}

// The program as a shell argument in single quotes.
std::string Quoted(const std::string& text) {
  // Each embedded quote closes the quoted text, adds an escaped quote and reopens it, so it's
  // becomes 'it'\''s'; the programs are full of single-quoted strings that would otherwise end the
  // argument.
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The appended code times Run with os.clock and prints the result with %d, so every program's
// result must have an integer value in Lua.
Timing RunLua(const Program& p) {
  const std::string script = std::string(p.lua) + "\nlocal t0 = os.clock() local r = Run(" + std::to_string(p.n) +
                             ") local t1 = os.clock() io.write(string.format('%d %.6f\\n', r, t1 - t0))\n";
  // lua5.4 -e runs the quoted text as one chunk, so the appended code sees the global Run.
  return RunOther("lua5.4 -e " + Quoted(script));
}

// Times Run with time.process_time and prints result and seconds separated by one space, the form
// RunOther parses.
Timing RunPython(const Program& p) {
  const std::string script = std::string(p.python) + "import time\nt0 = time.process_time()\nr = Run(" +
                             std::to_string(p.n) + ")\nt1 = time.process_time()\nprint(r, '%.6f' % (t1 - t0))\n";
  // python3 -c runs the quoted text as the main module.
  return RunOther("python3 -c " + Quoted(script));
}

// Takes v by value and sorts the copy; 3 rounds give index 1, the middle, and an even count takes
// the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A non-number gives 0 through atoi, which max raises to 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // An empty filter matches every name, since finding an empty string returns 0.
  const std::string only = argc > 2 ? argv[2] : "";
  try {
    std::printf("%-20s %12s %10s %10s %10s %9s %9s\n", "program", "result", "ours ms", "lua ms", "python ms",
                "ours/lua", "ours/py");
    for (const Program& p : kPrograms) {
      // The filter is a case-sensitive substring match on the program's name.
      if (std::string(p.name).find(only) == std::string::npos) continue;
      std::vector<double> ours, lua, python;
      std::string result;
      // Each round runs ours, then Lua, then Python, and checks their results before keeping any
      // time.
      for (int r = 0; r < rounds; ++r) {
        const Timing o = RunOurs(p), l = RunLua(p), y = RunPython(p);
        // Any mismatch throws; the catch below prints it and main returns 1, so no later program
        // runs.
        if (o.result != l.result || o.result != y.result)
          throw std::runtime_error(std::string(p.name) + ": results differ: ours " + o.result + ", Lua " + l.result +
                                   ", Python " + y.result);
        // Every round agreed, so the last round's result stands for all of them.
        result = o.result;
        ours.push_back(o.seconds);
        lua.push_back(l.seconds);
        python.push_back(y.seconds);
      }
      // Medians in milliseconds; a ratio above 1 means our engine took more CPU time than that
      // interpreter.
      const double mo = Median(ours) * 1e3, ml = Median(lua) * 1e3, my = Median(python) * 1e3;
      std::printf("%-20s %12s %10.1f %10.1f %10.1f %9.2f %9.2f\n", p.name, result.c_str(), mo, ml, my, mo / ml,
                  mo / my);
    }
  } catch (const std::exception& e) {
    // A failed interpreter, unparsable output or differing results all end the run here with
    // status 1.
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}

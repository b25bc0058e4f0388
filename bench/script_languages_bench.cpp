// The script engine beside Lua 5.4 and CPython on the same programs, in one run: Integer and
// Int64 counting loops, a recursive fib, text building (appends and a join), a loop over an
// array of records and a method call on a component. Each program prints its result in every
// language (they must agree) and its CPU time; the ratios are ours over theirs.
//   bench_script_languages_bench [rounds]   (default 3; each figure is the median of the rounds)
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
  const char* name;
  int n;
  const char* ours;
  const char* lua;
  const char* python;
};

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

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  std::string result;
  double seconds = 0;
};

Timing RunOurs(const Program& p) {
  kestrune::UnitEngine holder("bench.zvx");
  auto& engine = holder.engine();
  engine.main_script().SetSourceUtf8(p.ours);
  engine.Compile();
  const auto* routine = engine.RoutineByName(std::string_view("Run"));
  const kestrune::scripter::Variant args[] = {kestrune::scripter::Variant(static_cast<int32_t>(p.n))};
  const double start = CpuSeconds();
  const auto result = engine.CallRoutine(*routine, args);
  const double seconds = CpuSeconds() - start;
  return {kestrune::ScriptResultText(result), seconds};
}

// Runs a program in another interpreter, which times Run itself and prints "result seconds".
Timing RunOther(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start: " + command);
  std::string out;
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  const size_t space = out.find(' ');
  if (space == std::string::npos) throw std::runtime_error("unexpected output of " + command + ": " + out);
  return {out.substr(0, space), std::stod(out.substr(space + 1))};
}

// The program as a shell argument in single quotes.
std::string Quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Timing RunLua(const Program& p) {
  const std::string script = std::string(p.lua) + "\nlocal t0 = os.clock() local r = Run(" + std::to_string(p.n) +
                             ") local t1 = os.clock() io.write(string.format('%d %.6f\\n', r, t1 - t0))\n";
  return RunOther("lua5.4 -e " + Quoted(script));
}

Timing RunPython(const Program& p) {
  const std::string script = std::string(p.python) + "import time\nt0 = time.process_time()\nr = Run(" +
                             std::to_string(p.n) + ")\nt1 = time.process_time()\nprint(r, '%.6f' % (t1 - t0))\n";
  return RunOther("python3 -c " + Quoted(script));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  try {
    std::printf("%-18s %12s %10s %10s %10s %9s %9s\n", "program", "result", "ours ms", "lua ms", "python ms",
                "ours/lua", "ours/py");
    for (const Program& p : kPrograms) {
      std::vector<double> ours, lua, python;
      std::string result;
      for (int r = 0; r < rounds; ++r) {
        const Timing o = RunOurs(p), l = RunLua(p), y = RunPython(p);
        if (o.result != l.result || o.result != y.result)
          throw std::runtime_error(std::string(p.name) + ": results differ: ours " + o.result + ", Lua " + l.result +
                                   ", Python " + y.result);
        result = o.result;
        ours.push_back(o.seconds);
        lua.push_back(l.seconds);
        python.push_back(y.seconds);
      }
      const double mo = Median(ours) * 1e3, ml = Median(lua) * 1e3, my = Median(python) * 1e3;
      std::printf("%-18s %12s %10.1f %10.1f %10.1f %9.2f %9.2f\n", p.name, result.c_str(), mo, ml, my, mo / ml,
                  mo / my);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}

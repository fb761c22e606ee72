/*
 * Feeds command lines to ParseCommandLine with a small option table made for the test, and checks
 * the outcome, the parsed words and the error text. Parse builds the argv and Flatten turns the
 * result into one string, so a table row can state a whole case. A separate test drives
 * ProgressLine into a temporary file and reads back what it wrote.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "progress_line.h"

namespace {

// Options with a letter use it as their id; long-only ones start at 256, above any single
// character, which makes kFrom 257. Flatten relies on that split to print a letter or a number.
enum { kForce = 'f', kQuiet = 'q', kOutput = 'o', kXz = 256, kFrom };
constexpr CliOption kOptions[] = {
    {kForce, 'f', "force", kCliFlag},
    {kQuiet, 'q', nullptr, kCliFlag},
    {kOutput, 'o', "output", kCliValue},
    {kXz, 0, "xz", kCliOptionalValue},
    {kFrom, 0, "from", kCliValue},
};

struct Parsed {
  CliParse result;
  CliArgs args;
  std::string error;
};

// The words are copied because argv needs writable characters. Pointers are taken only after the
// insert, which shifts the strings and would leave earlier pointers wrong.
Parsed Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  Parsed p;
  p.result = ParseCommandLine(kOptions, static_cast<int>(argv.size()), argv.data(), 1, &p.args,
                              &p.error);
  return p;
}

// Options and operands as one string, "f o=out | a b", to compare whole parses in a table.
std::string Flatten(const CliArgs& args) {
  std::string s;
  for (const auto& g : args.options) {
    s += g.id < 256 ? std::string(1, static_cast<char>(g.id)) : std::to_string(g.id);
    if (!g.value.empty()) s += "=" + g.value;
    s += " ";
  }
  s += "|";
  for (const auto& o : args.operands) s += " " + o;
  return s;
}

TEST(Cli, ParsesTheConventionsOfTheTools) {
  struct Case {
    std::vector<std::string> words;
    CliParse result;
    const char* parsed;  // Flatten() for kCliRun, the error for kCliUsageError
  };
  // For help and version only the result is compared. The help row has an unknown -x after --help
  // and still expects kCliHelp, so help must win over a later mistake.
  const Case kCases[] = {
      {{"a", "-f", "b"}, kCliRun, "f | a b"},
      {{"-fq", "a"}, kCliRun, "f q | a"},
      {{"-o", "out", "a"}, kCliRun, "o=out | a"},
      {{"-oout"}, kCliRun, "o=out |"},
      {{"-fo", "out"}, kCliRun, "f o=out |"},
      {{"--output", "out", "--output=last"}, kCliRun, "o=out o=last |"},
      {{"--xz", "a"}, kCliRun, "256 | a"},       // an optional value only after "="
      {{"--xz=x86", "a"}, kCliRun, "256=x86 | a"},
      {{"--from", "-q"}, kCliRun, "257=-q |"},   // a value may start with a dash
      {{"-", "--", "-f", "--help"}, kCliRun, "| - -f --help"},
      {{"-1", "-f"}, kCliRun, "f | -1"},         // a negative number is an operand
      {{"a", "--help", "-x"}, kCliHelp, ""},
      {{"-V"}, kCliVersion, ""},
      {{"--version"}, kCliVersion, ""},
      {{"-x"}, kCliUsageError, "unknown option -x"},
      {{"-fx"}, kCliUsageError, "unknown option -x"},
      {{"--frob"}, kCliUsageError, "unknown option --frob"},
      {{"--force=yes"}, kCliUsageError, "option --force takes no value"},
      {{"-o"}, kCliUsageError, "option -o needs a value"},
      {{"--output"}, kCliUsageError, "option --output needs a value"},
  };
  for (const Case& c : kCases) {
    std::string words;
    for (const auto& w : c.words) words += w + " ";
    SCOPED_TRACE(words);
    Parsed p = Parse(c.words);
    ASSERT_EQ(c.result, p.result) << p.error;
    if (c.result == kCliRun) {
      EXPECT_EQ(c.parsed, Flatten(p.args));
    } else if (c.result == kCliUsageError) {
      EXPECT_EQ(c.parsed, p.error);
    }
  }
}

TEST(Cli, LastValueWinsAndFlagsCount) {
  // One -q and the bundled -qq make three. "b" comes last, so the long spelling must replace the
  // value from -o; kForce is absent and yields the given default.
  Parsed p = Parse({"-q", "-o", "a", "-qq", "--output=b"});
  ASSERT_EQ(kCliRun, p.result);
  EXPECT_EQ(3, p.args.Count(kQuiet));
  EXPECT_EQ("b", p.args.Value(kOutput));
  EXPECT_FALSE(p.args.Has(kForce));
  EXPECT_EQ("dflt", p.args.Value(kForce, "dflt"));
}

}  // namespace

namespace {

// Away from a terminal a job of any length writes at most one line per tenth; on a terminal
// every call redraws the one line in place and End closes it.
TEST(ProgressLine, ALineATenthInALogAndOneLineOnATerminal) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "log");
    FILE* out = tmpfile();
    ASSERT_NE(nullptr, out);
    ProgressLine line;
    line.stream = out;
    line.terminal = terminal;
    // The 1001 calls show 0 to 100, ten times each except 100. The log keeps the first call of
    // each tenth, giving 11 lines; the terminal gets one carriage return per call.
    for (int step = 0; step <= 1000; ++step) line.Show(step / 10, "at " + std::to_string(step / 10));
    line.End();
    rewind(out);
    std::string text;
    for (int c; (c = fgetc(out)) != EOF;) text += static_cast<char>(c);
    fclose(out);
    if (terminal) {
      EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
      EXPECT_EQ(1001, std::count(text.begin(), text.end(), '\r'));
    } else {
      EXPECT_EQ("at 0\nat 10\nat 20\nat 30\nat 40\nat 50\nat 60\nat 70\nat 80\nat 90\nat 100\n",
                text);
    }
  }
  // Nothing is asserted here: the test passes when Show and End return despite the null stream.
  ProgressLine quiet;
  quiet.enabled = false;
  quiet.stream = nullptr;  // never written to
  quiet.Show(50, "x");
  quiet.End();
}

}  // namespace

// Every program's --help, its man page and the README's programs table tell the same story:
// each option the help names is in the man page and the other way round, each upk command is
// in the help, the man page and the README, and every program answers --version.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::ReadFile;
using testing_support::RunProgram;

namespace {

std::string Program(const std::string& name) { return std::string(UPD_BIN_DIR) + "/" + name; }

// Option words such as "-f", "--xz" and "--product-version" standing on their own in `text`.
std::set<std::string> Options(const std::string& text) {
  static const std::regex kOption(R"((^|[\s\[(|,])(--?[A-Za-z][A-Za-z0-9-]*))");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), kOption), end; it != end; ++it)
    found.insert((*it)[2]);
  return found;
}

// The man page as plain text: roff's "\-" is a dash, font changes go.
std::string ManText(const std::string& name) {
  bool ok = false;
  std::string roff = ReadFile(std::string(UPD_SOURCE_DIR) + "/docs/man/" + name + ".1", &ok);
  EXPECT_TRUE(ok) << "no man page for " << name;
  roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");
  return std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
}

// The upk commands as "upk --help" lists them.
std::vector<std::string> UpkCommands(const std::string& help) {
  std::vector<std::string> commands;
  const size_t start = help.find("Commands:\n");
  std::string rest = help.substr(start == std::string::npos ? help.size() : start);
  static const std::regex kCommand(R"(\n  ([a-z]+) )");
  for (std::sregex_iterator it(rest.begin(), rest.end(), kCommand), end; it != end; ++it)
    commands.push_back((*it)[1]);
  return commands;
}

TEST(HelpAndManPages, AgreeForEveryProgram) {
  const std::string readme = ReadFile(std::string(UPD_SOURCE_DIR) + "/README.md");
  for (const char* name : {"updater", "upk", "mkupdate", "updiff", "upfetch"}) {
    SCOPED_TRACE(name);
    auto help = RunProgram(Program(name), {"--help"});
    ASSERT_EQ(0, help.exitCode);
    std::string helpText = help.out;
    auto version = RunProgram(Program(name), {"--version"});
    EXPECT_EQ(0, version.exitCode);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(std::string(name) + R"( \d+\.\d+\.\d+\n)")))
        << version.out;
    EXPECT_NE(std::string::npos, readme.find("| `" + std::string(name))) << "not in the README";

    const std::string man = ManText(name);
    if (std::string(name) == "upk") {
      const std::vector<std::string> commands = UpkCommands(helpText);
      EXPECT_GE(commands.size(), 10u);
      for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        EXPECT_NE(std::string::npos, man.find("\n" + command + " ")) << "not in the man page";
        EXPECT_NE(std::string::npos, readme.find(command)) << "not in the README";
        auto commandHelp = RunProgram(Program(name), {command, "--help"});
        EXPECT_EQ(0, commandHelp.exitCode);
        helpText += commandHelp.out;
      }
    }
    const std::set<std::string> helpOptions = Options(helpText);
    for (const std::string& option : helpOptions) {
      EXPECT_FALSE(Options(man).count(option) == 0) << option << " is not in the man page";
    }
    for (const std::string& option : Options(man)) {
      if (option.rfind("--", 0) != 0) continue;
      EXPECT_TRUE(helpOptions.count(option)) << option << " of the man page is not in --help";
    }
  }
}

// One meaning per option across the programs: -v is "verbose" and -V "version" wherever they
// are documented (-v as the product version only as the old spelling, said so), the product id
// and version have one spelling, and the updater treats too few arguments as a usage error.
TEST(HelpAndManPages, OptionsMeanTheSameInEveryProgram) {
  struct Help { std::string name; std::vector<std::string> args; };
  const Help kHelps[] = {
      {"mkupdate", {"--help"}},       {"updiff", {"--help"}},
      {"updater", {"--help"}},        {"upk", {"create", "--help"}},
      {"upk", {"refresh", "--help"}}, {"upk", {"test", "--help"}},
      {"upk", {"check", "--help"}},   {"upk", {"keygen", "--help"}},
      {"upfetch", {"--help"}},
  };
  std::string all;
  for (const Help& h : kHelps) {
    SCOPED_TRACE(h.name + " " + h.args[0]);
    auto r = RunProgram(Program(h.name), h.args);
    ASSERT_EQ(0, r.exitCode);
    all += r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // The synopsis only names the options; the lines that say what they do follow.
      if (line.find("Usage:") != std::string::npos) continue;
      const std::set<std::string> options = Options(line);
      if (options.count("-v")) {
        EXPECT_TRUE(line.find("--verbose") != std::string::npos ||
                    line.find("old spelling") != std::string::npos)
            << line;
      }
      if (options.count("-V")) {
        EXPECT_NE(std::string::npos, line.find("version")) << line;
      }
      if (options.count("--product-id")) {
        EXPECT_TRUE(options.count("-p")) << line;
      }
    }
  }
  // The one spelling of each, in the programs that set them.
  EXPECT_NE(std::string::npos, all.find("-p, --product-id ID"));
  EXPECT_NE(std::string::npos, all.find("--product-version VER"));
  EXPECT_NE(std::string::npos, all.find("-v, --verbose"));
  for (const char* name : {"updater", "upk", "mkupdate", "updiff"}) {
    SCOPED_TRACE(name);
    const std::string man = ManText(name);
    EXPECT_TRUE(std::regex_search(man, std::regex(R"(-V ", " --version)"))) << "-V in the man page";
    EXPECT_EQ(0, RunProgram(Program(name), {"-V"}).exitCode);
  }
  // The host application's guide, in the README and in the updater's man page.
  const std::string readme = ReadFile(std::string(UPD_SOURCE_DIR) + "/README.md");
  const std::string guide = readme.substr(std::min(readme.size(),
                                                   readme.find("## Starting the updater from")));
  const std::string manGuide = ManText("updater");
  for (const char* topic : {"update.upk", "/updated", "/replace", "update.status", ".keys",
                            ".ini", ".png", "lock"}) {
    EXPECT_NE(std::string::npos, guide.find(topic)) << "README guide: " << topic;
    EXPECT_NE(std::string::npos, manGuide.find(topic)) << "updater.1: " << topic;
  }
  // Too few arguments: a usage error like any other program's, with the usage unchanged.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"/p"}, {"/p", "/i"}}) {
    auto r = RunProgram(Program("updater"), args);
    EXPECT_EQ(2, r.exitCode) << args.size();
    EXPECT_EQ(0u, r.err.rfind("Usage: updater patch-dir install-dir apply-to-dir", 0)) << r.err;
  }
}

}  // namespace

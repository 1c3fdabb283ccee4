// Configuration files and event lines of the long-running programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ops/config_file.h"
#include "ops/event_log.h"

namespace fs = std::filesystem;
using tolvane::ops::ConfigProblem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tolvane-ops-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// The shapes of option the programs have.
struct Sample {
  CLI::App app;
  std::string nats = "nats://127.0.0.1:4222";
  std::string credentials;
  std::string store;
  std::string plant;
  int heartbeat = 1000;
  double rate = 0;
  bool flag = false;
  std::vector<std::string> names;
  Sample() {
    app.add_option("--nats", nats);
    app.add_option("--credentials", credentials);
    app.add_option("--store", store);
    app.add_option("--plant", plant)->excludes("--store");
    app.add_option("--heartbeat", heartbeat)->check(CLI::Range(100, 60000));
    app.add_option("--simulate", rate);
    app.add_flag("--make-streams", flag);
    app.add_option("--host-name", names);
  }
  bool Apply(std::vector<std::string> args, const std::string& file,
             std::vector<ConfigProblem>* problems) {
    std::vector<const char*> argv = {"prog"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    return tolvane::ops::ApplyConfigFile(file, tolvane::ops::KeysOf({&app}), problems);
  }
};

std::string Joined(const std::vector<ConfigProblem>& problems) {
  std::string out;
  for (const ConfigProblem& p : problems) out += p.Text() + "\n";
  return out;
}

// Runs a program; its exit code, with stdout and stderr together in `out`.
int RunProgram(const std::string& command, std::string* out) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(ConfigFile, RefusesWithPlaceAndReason) {
  TempDir dir;
  std::string secretFile = dir.Write("node.cred", "node-PLANT1:pw\n");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // in the problem, after FILE:
  };
  const std::vector<Case> cases = {
      {"unknown key", "nats = \"nats://a:4222\"\nheartbaet = 500\n", ":2:1: unknown key \"heartbaet\""},
      {"secret-sounding unknown key", "password = \"x\"\n", ":1:1: unknown key \"password\" (secrets"},
      {"string for integer", "heartbeat = \"500\"\n", ":1:13: wrong type: heartbeat takes an integer"},
      {"integer for string", "nats = 4222\n", ":1:8: wrong type: nats takes a string"},
      {"string for flag", "make-streams = \"yes\"\n", ":1:16: wrong type: make-streams takes a boolean"},
      {"float for integer", "heartbeat = 500.5\n", ":1:13: wrong type: heartbeat takes an integer, this is a float"},
      {"scalar for list", "host-name = \"a\"\n", ":1:13: wrong type: host-name takes an array of strings"},
      {"wrong element of list", "host-name = [\"a\", 3]\n", ":1:19: wrong type: host-name takes an array"},
      {"table", "[nats]\nurl = \"x\"\n", ":1:1: wrong type: nats takes a string, this is a table"},
      {"out of range", "\n\nheartbeat = 50\n", ":3:13: bad value: heartbeat: --heartbeat: Value 50 not in range"},
      {"password inline", "credentials = \"node-PLANT1:s3cret\"\n", ":1:15: secret written inline"},
      {"pem inline", "credentials = \"-----BEGIN NATS USER JWT-----\\nabc\"\n", ":1:15: secret written inline"},
      {"secret file missing", "credentials = \"/nonexistent/node.cred\"\n", ":1:15: bad value: credentials: no file"},
      {"excluded pair", "store = \"a.db\"\nplant = \"b.json\"\n", ":2:9: bad value: plant cannot be given with store"},
      {"not toml", "nats = \n", ":1:"},
      {"duplicate key", "nats = \"a\"\nnats = \"b\"\n", ":2:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    std::string file = dir.Write("c.toml", c.text);
    std::vector<ConfigProblem> problems;
    EXPECT_FALSE(s.Apply({}, file, &problems));
    std::string text = Joined(problems);
    EXPECT_NE(text.find(file + c.expected), std::string::npos) << text;
    // A secret's value is never repeated back.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  // Every problem of a file is told, in the order of its lines.
  Sample s;
  std::vector<ConfigProblem> problems;
  EXPECT_FALSE(s.Apply({}, dir.Write("m.toml", "x = 1\nheartbeat = true\ny = 2\n"), &problems));
  ASSERT_EQ(problems.size(), 3u) << Joined(problems);
  EXPECT_EQ(problems[0].line, 1);
  EXPECT_EQ(problems[1].line, 2);
  EXPECT_EQ(problems[2].line, 3);
  // A secret's file is taken.
  Sample ok;
  problems.clear();
  EXPECT_TRUE(ok.Apply({}, dir.Write("ok.toml", "credentials = \"" + secretFile + "\"\n"), &problems))
      << Joined(problems);
  EXPECT_EQ(ok.credentials, secretFile);
  problems.clear();
  EXPECT_FALSE(Sample().Apply({}, (dir.path / "none.toml").string(), &problems));
  EXPECT_NE(Joined(problems).find("none.toml: cannot read"), std::string::npos) << Joined(problems);
}

TEST(ConfigFile, CommandLineWinsOverFileOverDefaults) {
  TempDir dir;
  std::string file = dir.Write("n.toml",
                               "heartbeat = 2000\nsimulate = 2\nmake-streams = true\n"
                               "host-name = [\"a.plant\", \"b.plant\"]\nnats = \"nats://file:4222\"\n");
  Sample s;
  std::vector<ConfigProblem> problems;
  ASSERT_TRUE(s.Apply({"--heartbeat", "500", "--nats", "nats://cli:4222"}, file, &problems))
      << Joined(problems);
  EXPECT_EQ(s.heartbeat, 500);             // command line
  EXPECT_EQ(s.nats, "nats://cli:4222");    // command line
  EXPECT_DOUBLE_EQ(s.rate, 2.0);           // file (an integer for a number)
  EXPECT_TRUE(s.flag);                     // file
  EXPECT_EQ(s.names, (std::vector<std::string>{"a.plant", "b.plant"}));
  EXPECT_EQ(s.store, "");                  // default
  // A file option that excludes one given on the command line is refused.
  Sample t;
  problems.clear();
  EXPECT_FALSE(t.Apply({"--store", "a.db"}, dir.Write("p.toml", "plant = \"b.json\"\n"), &problems));
  EXPECT_NE(Joined(problems).find("plant cannot be given with store"), std::string::npos)
      << Joined(problems);
}

// The programs' own files: keys come from their options, and the
// documentation names every one.
TEST(ConfigFile, ProgramsCheckFilesAndDocumentEveryKey) {
  TempDir dir;
  std::string out;
  std::ifstream docIn(std::string(TOLVANE_SOURCE_DIR) + "/docs/configuration.md");
  std::stringstream doc;
  doc << docIn.rdbuf();
  for (const char* program : {"node", "serve"}) {
    SCOPED_TRACE(program);
    // The program's own section of the document.
    std::string heading = std::string("## Keys of tolvane") + (program[0] == 'n' ? "-node" : " serve");
    std::size_t from = doc.str().find(heading);
    ASSERT_NE(from, std::string::npos) << heading;
    std::string section = doc.str().substr(from, doc.str().find("\n## ", from + 1) - from);
    ASSERT_EQ(RunProgram(std::string(TOLVANE_PROGRAM) + " config keys --for " + program, &out), 0) << out;
    std::istringstream lines(out);
    std::string line;
    int keys = 0;
    while (std::getline(lines, line)) {
      std::string key = line.substr(0, line.find('\t'));
      ++keys;
      EXPECT_NE(section.find("| `" + key + "` |"), std::string::npos)
          << key << " is not in docs/configuration.md";
    }
    EXPECT_GT(keys, 5);
  }
  struct Case {
    const char* forWhat;
    std::string text;
    int code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"serve", "listen = \"127.0.0.1:8443\"\nsecure-cookie = true\n", 0, ": ok"},
      {"serve", "listen = \"localhost\"\n", 2, ":1:10: bad value: listen"},
      {"serve", "listen = \"127.0.0.1:99999\"\n", 2, ":1:10: bad value: listen"},
      {"serve", "session-hours = 0\n", 2, ":1:17: bad value: session-hours"},
      {"serve", "time-zone = \"+05:30\"\ndate-format = \"iso-t\"\n", 0, ": ok"},
      {"serve", "time-zone = \"CET\"\n", 2, ":1:13: bad value: time-zone"},
      {"serve", "key = \"-----BEGIN PRIVATE KEY-----\"\n", 2, ":1:7: secret written inline"},
      {"serve", "color = \"always\"\n", 2, ":1:1: unknown key \"color\""},
      {"node", "node = \"PLANT1\"\nheartbeat = 1000\nreplicas = 3\n", 0, ": ok"},
      {"node", "node = \"PLANT1\"\nlisten = \"127.0.0.1:1\"\n", 2, ":2:1: unknown key \"listen\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string file = dir.Write("p.toml", c.text);
    EXPECT_EQ(RunProgram(std::string(TOLVANE_PROGRAM) + " config check " + file + " --for " + c.forWhat, &out),
              c.code)
        << out;
    EXPECT_NE(out.find(file + c.expected), std::string::npos) << out;
  }
}

TEST(EventLog, OneLinePerEventWithEscapedValues) {
  using tolvane::ops::EscapeValue;
  struct Case {
    std::string value, written;
  };
  const std::vector<Case> cases = {
      {"PLANT1", "PLANT1"},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a=b", "\"a=b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
      {std::string("nul\0bell\a", 9), "\"nul\\x00bell\\x07\""},
      {"esc\x1b[2J del\x7f", "\"esc\\x1b[2J del\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeValue(c.value), c.written) << c.value;

  std::ostringstream out;
  tolvane::ops::EventLog log(out);
  log.Warn("nats_disconnected", {{"node", "PLANT1"}, {"reason", "connection reset\nby peer"}});
  log.Error("store_error", {{"bad key", "x"}});
  EXPECT_EQ(out.str(),
            "level=warn event=nats_disconnected node=PLANT1 reason=\"connection reset\\nby peer\"\n"
            "level=error event=store_error bad_key=x\n");
}

TEST(EventLog, RepeatedFaultIsRateLimitedThenSummarised) {
  std::ostringstream out;
  auto t = tolvane::ops::EventLog::Clock::time_point{};
  tolvane::ops::EventLog::Options o;
  o.burst = 3;
  o.window = std::chrono::seconds(60);
  o.now = [&] { return t; };
  tolvane::ops::EventLog log(out, o);
  auto lines = [&] {
    std::vector<std::string> v;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    out.str("");
    return v;
  };
  for (int i = 0; i < 10; ++i) log.Error("store_error", {{"n", std::to_string(i)}});
  log.Error("store_error", {{"n", "other"}}, "PLANT2");  // another key: its own budget
  log.Info("ready");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], "level=error event=store_error n=2");
  EXPECT_EQ(got[3], "level=error event=store_error n=other");
  EXPECT_EQ(got[4], "level=info event=ready");
  // Within the window nothing more; after it, the next line carries the count.
  t += std::chrono::seconds(59);
  log.Error("store_error", {{"n", "10"}});
  EXPECT_TRUE(lines().empty());
  t += std::chrono::seconds(2);
  log.Error("store_error", {{"n", "11"}});
  EXPECT_EQ(lines(), (std::vector<std::string>{"level=error event=store_error n=11 suppressed=8"}));
  // A fault that stopped repeating is still summarised by Flush.
  for (int i = 0; i < 5; ++i) log.Warn("nats_disconnected", {}, "PLANT1");
  lines();
  log.Flush();
  EXPECT_TRUE(lines().empty());  // its window is still open
  t += std::chrono::seconds(61);
  log.Flush();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"level=warn event=nats_disconnected key=PLANT1 suppressed=2"}));
  log.Warn("nats_disconnected", {}, "PLANT1");
  EXPECT_EQ(lines(), (std::vector<std::string>{"level=warn event=nats_disconnected"}));
}

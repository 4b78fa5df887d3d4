// The tarnwick program as a user runs it: the build's launcher in a process of its own, with its
// standard output and standard error apart, on pipes or on a pseudo-terminal of a given width.
//
//   ProgramRun run = runTarnwick({"list", "--json"});
//   EXPECT_EQ(run.exitCode, 0);
//   EXPECT_EQ(run.err, "");
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tw_test {

struct ProgramRun {
  int exitCode = -1;  // 128 + the signal when a signal ended it
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string input;  // standard input (then closed)
  // Run as the user nobody, for permission checks under root: a copy of the launcher and what it
  // runs, in a folder below the temporary directory that nobody can enter, so that a checkout in
  // a private folder (mktemp -d makes mode 0700 folders) does not keep nobody out.
  bool asNobody = false;
};

ProgramRun runTarnwick(const std::vector<std::string>& arguments,
                       const ProgramOptions& options = {});

// Whether the user nobody can run that copy: not when the temporary directory is out of reach.
bool nobodyCanRunTarnwick();

struct TerminalRun {
  int exitCode = -1;
  std::string output;  // everything written to the terminal, control characters and all
};

// Runs the program with a pseudo-terminal of columns x 24 as its controlling terminal and its
// standard input, output and error. onOutput sees the output so far after each read and may
// return text to type (such as "\x03" for Ctrl-C); it is asked again until it returns text.
TerminalRun runTarnwickOnTerminal(
    const std::vector<std::string>& arguments, int columns,
    const std::function<std::string(const std::string&)>& onOutput = {});

struct PipedTerminalRun {
  int exitCode = -1;
  std::string out;       // standard output, from its pipe
  std::string terminal;  // everything written to the terminal
};

// Runs the program as `tarnwick ... | tee log` runs it: standard output on a pipe, standard input
// and error on a pseudo-terminal of columns x 24 that is also its controlling terminal.
PipedTerminalRun runTarnwickPipedOnTerminal(const std::vector<std::string>& arguments, int columns);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// Runs jq with a filter on a JSON text: its compact output (strings bare when raw), or
// "jq failed: ..." when the text is no JSON. The filter must not hold a single quote.
std::string jq(const std::string& json, const std::string& filter, bool raw = false);
inline std::string jqText(const std::string& json, const std::string& filter) {
  return jq(json, filter, true);
}

}  // namespace tw_test

// Runs a shell command and takes what it prints, for the tests that drive
// the command-line tools (the simulator's replay, tshark).
#ifndef QV_RUN_COMMAND_H
#define QV_RUN_COMMAND_H

#include <string>

// Exit status of cmd (run by /bin/sh, stderr joined to stdout unless cmd
// redirects it), or -1 when it did not exit normally; output gets stdout.
int RunCommand(const std::string &cmd, std::string *output);

// A built tool: $QV_BUILD_DIR/bin/name (the build directory of the tests).
std::string BuiltTool(const std::string &name);

// A file of the source tree: $QV_SOURCE_DIR/relative.
std::string SourceFile(const std::string &relative);

// The value of "key=" in key=value lines of text, "" when absent.
std::string KeyValue(const std::string &text, const std::string &key);

#endif  // QV_RUN_COMMAND_H

/*
 * Runs shell commands, builds tool and source paths from environment variables with relative
 * fallbacks, and picks values out of printed text.
 */
#include "run_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <sstream>

int RunCommand(const std::string &cmd, std::string *output)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Output is read to its end before this wait for the child. Exit status 3 returns 3; death by
    // a signal returns -1.
    int status = pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string BuiltTool(const std::string &name)
{
    const char *dir = getenv("QV_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/bin/" + name;
}

std::string SourceFile(const std::string &relative)
{
    const char *dir = getenv("QV_SOURCE_DIR");
    return std::string(dir ? dir : "..") + "/" + relative;
}

std::string KeyValue(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    std::string line;
    // The first match wins, and key "a" does not match "ab=1".
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return "";
}

// qvparkd-passwd -- makes the operator password hash for the console's
// password_hash (or password_file) in qvparkd.toml.
//
// Reads the password from the terminal without echo (twice), or as the
// first line of standard input when that is not a terminal, so that it never
// shows up in a process list or a shell history.
#include "console_auth.h"

#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace {

bool ReadLine(const char *prompt, bool tty, std::string *out)
{
    termios old{};
    if (tty) {
        fputs(prompt, stderr);
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~ECHO;
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    bool ok = static_cast<bool>(std::getline(std::cin, *out));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        fputs("\n", stderr);
    }
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    int iterations = console::kDefaultIterations;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            iterations = atoi(argv[++i]);
        } else {
            fprintf(stderr,
                    "usage: qvparkd-passwd [--iterations N] < password\n"
                    "Prints the hash of the console's operator password for\n"
                    "[console] password_hash in qvparkd.toml.\n");
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (iterations < console::kMinIterations) {
        fprintf(stderr, "qvparkd-passwd: at least %d iterations\n", console::kMinIterations);
        return 2;
    }
    bool tty = isatty(STDIN_FILENO);
    std::string pw, again;
    if (!ReadLine("operator password: ", tty, &pw) || pw.empty()) {
        fprintf(stderr, "qvparkd-passwd: no password given\n");
        return 1;
    }
    if (tty && (!ReadLine("again: ", tty, &again) || again != pw)) {
        fprintf(stderr, "qvparkd-passwd: the two passwords differ\n");
        return 1;
    }
    std::string hash = console::HashPassword(pw, iterations);
    if (hash.empty()) {
        fprintf(stderr, "qvparkd-passwd: no random bytes from the system\n");
        return 1;
    }
    printf("%s\n", hash.c_str());
    return 0;
}

// qvparkd-passwd -- the console's operator accounts in the gateway's history
// database (add, passwd, remove, list), and the password hash for the
// single-password console_hash (or password_file) in qvparkd.toml.
//
// Reads the password from the terminal without echo (twice), or as the
// first line of standard input when that is not a terminal, so that it never
// shows up in a process list or a shell history.
#include "account_store.h"
#include "config.h"
#include "console_auth.h"

#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

// The prompt goes to stderr, so standard output can be redirected and receive only the result.
// False means that input ended before anything was read.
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
        // Restored whether or not the read succeeded, or the shell would be left without echo. The
        // newline stands in for the Enter key that was not shown.
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        fputs("\n", stderr);
    }
    // A line from a file with CRLF endings would otherwise hash "secret\r", which nobody could
    // type at the login.
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return ok;
}

const char kUsage[] =
    "usage: qvparkd-passwd [--iterations N] < password\n"
    "         prints a password hash for [console] password_hash\n"
    "       qvparkd-passwd [--db PATH | --config FILE] add NAME ROLE < password\n"
    "       qvparkd-passwd [--db PATH | --config FILE] passwd NAME < password\n"
    "       qvparkd-passwd [--db PATH | --config FILE] remove NAME\n"
    "       qvparkd-passwd [--db PATH | --config FILE] list\n"
    "ROLE is viewer, operator or admin.  The database is the gateway's history\n"
    "file (history.path of the configuration, /etc/qvpark/qvparkd.toml unless\n"
    "told); the running gateway sees changes at the next request.\n";

// The limit of 32 counts bytes, so a letter that takes two bytes in UTF-8 counts twice. Control
// characters are refused also because `list` separates its columns with tabs and its rows with
// newlines.
bool GoodName(const std::string &name)
{
    if (name.empty() || name.size() > 32) return false;
    // Unsigned matters: where char is signed, the bytes of UTF-8 letters would be negative and
    // fail the test below 0x20.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

bool ReadPassword(std::string *pw)
{
    bool tty = isatty(STDIN_FILENO);
    std::string again;
    if (!ReadLine("password: ", tty, pw) || pw->empty()) {
        fprintf(stderr, "qvparkd-passwd: no password given\n");
        return false;
    }
    // Only a terminal is asked twice, since a typing mistake there is invisible; piped input is
    // taken from its first line alone.
    if (tty && (!ReadLine("again: ", tty, &again) || again != *pw)) {
        fprintf(stderr, "qvparkd-passwd: the two passwords differ\n");
        return false;
    }
    return true;
}

// `args` must not be empty, which main ensures. Returns the exit status: 2 for a wrong command
// line, 1 when the work itself fails, 0 when done.
int Accounts(const std::string &db, const std::vector<std::string> &args, int iterations)
{
    const std::string &cmd = args[0];
    // The count includes the command word. An unknown command gets 2 here and is refused just
    // below, before Open could create tables because of a typo.
    size_t want = cmd == "add" ? 3 : cmd == "list" ? 1 : 2;
    if ((cmd != "add" && cmd != "passwd" && cmd != "remove" && cmd != "list") ||
        args.size() != want) {
        fputs(kUsage, stderr);
        return 2;
    }
    console::AccountStore store(db);
    std::string why;
    if (!store.Open(&why)) {
        fprintf(stderr, "qvparkd-passwd: %s: %s\n", db.c_str(), why.c_str());
        return 1;
    }
    // Handled before args[1] is read, since `list` has no name. A malformed stored hash shows up
    // as 0 iterations.
    if (cmd == "list") {
        for (const console::Account &a : store.List())
            printf("%s\t%s\t%d\n", a.name.c_str(), console::RoleName(a.role),
                   console::PasswordIterations(a.hash));
        return 0;
    }
    const std::string &name = args[1];
    if (!GoodName(name)) {
        fprintf(stderr, "qvparkd-passwd: a name is 1 to 32 characters without control characters\n");
        return 2;
    }
    if (cmd == "remove") {
        if (!store.Remove(name)) {
            fprintf(stderr, "qvparkd-passwd: no account %s\n", name.c_str());
            return 1;
        }
        printf("removed %s\n", name.c_str());
        return 0;
    }
    console::Account a;
    a.name = name;
    if (cmd == "add" && !console::ParseRole(args[2], &a.role)) {
        fprintf(stderr, "qvparkd-passwd: the role is viewer, operator or admin\n");
        return 2;
    }
    // Get also fills in the role, which the closing message prints. Checking now reports a wrong
    // name before anyone types a password.
    if (cmd == "passwd" && !store.Get(name, &a)) {
        fprintf(stderr, "qvparkd-passwd: no account %s\n", name.c_str());
        return 1;
    }
    std::string pw;
    if (!ReadPassword(&pw)) return 1;
    a.hash = console::HashPassword(pw, iterations);
    if (a.hash.empty()) {
        fprintf(stderr, "qvparkd-passwd: no random bytes from the system\n");
        return 1;
    }
    // SetHash is left at its default and so ends the account's sessions. It has no `why` to fill,
    // hence the general text below.
    if (cmd == "add" ? !store.Add(a, &why) : !store.SetHash(name, a.hash)) {
        fprintf(stderr, "qvparkd-passwd: %s: %s\n", name.c_str(),
                why.empty() ? "could not write the account" : why.c_str());
        return 1;
    }
    printf("%s %s (%s)\n", cmd == "add" ? "added" : "new password for", name.c_str(),
           console::RoleName(a.role));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int iterations = console::kDefaultIterations;
    std::string db, config;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option given last without its value fails the i + 1 test, falls through to the '-'
        // branch and gets the usage text. Options may stand before or after the command words.
        if (a == "--iterations" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, which the minimum check after the loop
            // refuses.
            iterations = atoi(argv[++i]);
        } else if (a == "--db" && i + 1 < argc) {
            db = argv[++i];
        } else if (a == "--config" && i + 1 < argc) {
            config = argv[++i];
        } else if (a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            fputs(kUsage, stderr);
            return 2;
        } else {
            args.push_back(a);
        }
    }
    // HashPassword would quietly raise a low count, so it is refused here with a message. A count
    // above its maximum is lowered there without one.
    if (iterations < console::kMinIterations) {
        fprintf(stderr, "qvparkd-passwd: at least %d iterations\n", console::kMinIterations);
        return 2;
    }
    // Any word that is not an option selects the account commands; with none, the program only
    // prints a hash and opens no database.
    if (!args.empty()) {
        if (!db.empty() && !config.empty()) {
            fputs("qvparkd-passwd: give --db or --config, not both\n", stderr);
            return 2;
        }
        // With --db the configuration is not loaded at all, so the command works without a
        // readable one.
        if (db.empty()) {
            try {
                db = qvgw::LoadConfig(config.empty() ? "/etc/qvpark/qvparkd.toml" : config)
                         .historyPath;
            } catch (const std::exception &e) {
                fprintf(stderr, "qvparkd-passwd: %s\n", e.what());
                return 1;
            }
            if (db.empty()) {
                fputs("qvparkd-passwd: the configuration keeps no history database "
                      "(history.path), so no accounts\n", stderr);
                return 1;
            }
        }
        return Accounts(db, args, iterations);
    }
    // Hash-only mode: standard output gets just the hash and a newline, ready to paste into the
    // configuration.
    std::string pw;
    if (!ReadPassword(&pw)) return 1;
    std::string hash = console::HashPassword(pw, iterations);
    if (hash.empty()) {
        fprintf(stderr, "qvparkd-passwd: no random bytes from the system\n");
        return 1;
    }
    printf("%s\n", hash.c_str());
    return 0;
}

// A C++ application that defines functions under names the library also
// exports (WriteLog, CheckIPStr, CreateDirectory).  The library's own calls
// must still reach its own code: the log line of a failed command lands in
// the log file, none in these functions, and the name check is the
// library's.  Self-checking: exit status 0 when all holds.
#include <qvpark.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

static int g_appWriteLog = 0;
static int g_appCheckIp = 0;
static int g_appCreateDirectory = 0;

void WriteLog(int, int, const char *, ...) { ++g_appWriteLog; }
int CheckIPStr(char *) { ++g_appCheckIp; return -1; }
int CreateDirectory(const char *, char *) { ++g_appCreateDirectory; return 0; }

static std::string ReadDir(const std::string &dir)
{
    std::string all;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (FILE *f = fopen((dir + "/" + e->d_name).c_str(), "rb")) {
                char buf[4096];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                    all.append(buf, n);
                fclose(f);
            }
        }
        closedir(d);
    }
    return all;
}

int main()
{
    char tmpl[] = "/tmp/qvtest_interpose_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 2;
    std::string dir = std::string(tmpl) + "/log/";
    if (mkdir(dir.c_str(), 0700) != 0)
        return 2;
    int failures = 0;
    auto expect = [&](const char *what, long got, long want) {
        printf("%s=%ld%s\n", what, got, got == want ? "" : " (unexpected)");
        failures += got != want;
    };
    expect("qvparkEnableSaveLog", qvparkEnableSaveLog(2, 7, 7, dir.c_str()), 2);
    // The library's name check passes the address, so this is "no camera".
    expect("qvparkOpen", qvparkOpen("10.1.2.3"), -2);
    // By device ID the name check is not one the application replaced.
    expect("qvparkSetCommunicateWay", qvparkSetCommunicateWay(QV_NAME_BY_ID), 0);
    expect("qvparkOpen by ID", qvparkOpen("CAM9"), -2);
    std::string log = ReadDir(dir);
    expect("library log line of the address in file",
           log.find("10.1.2.3") != std::string::npos ? 1 : 0, 1);
    expect("library log line of the ID in file",
           log.find("CAM9") != std::string::npos ? 1 : 0, 1);
    expect("application WriteLog calls", g_appWriteLog, 0);
    expect("application CheckIPStr calls", g_appCheckIp, 0);
    expect("application CreateDirectory calls", g_appCreateDirectory, 0);
    std::string cmd = "rm -rf " + std::string(tmpl);
    if (failures == 0 && system(cmd.c_str()) != 0)
        return 2;
    return failures == 0 ? 0 : 1;
}

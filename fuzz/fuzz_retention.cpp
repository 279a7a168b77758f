// Retention over directory trees of any names.  Each input line is a path
// made below a fresh picture root (or, after a leading "L/", in the log
// directory), as a file two days old or, ending in '/', a directory; then a
// sweep with a one-day bound.  Checked against an independent reading of
// the names the library writes: nothing else is ever removed, and every
// file of those names is.
#include "fuzz_common.h"

#include "qvpark_internal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string g_root;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/qvfuzz_retention_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    g_root = tmpl;
    g_iLogLevel.store(0);
    qvparkSetRetention(1, 0, 0);
    return 0;
}

static bool Ours(const std::string &rel, bool inLog)
{
    static const std::regex picture(
        "CaptureImage/[0-9]{4}-[0-9]{2}-[0-9]{2}/[^/.][^/]*/[0-9]{2}/[0-9]{14}_[^/]+\\.jpg");
    static const std::regex log("ZiDeziDaviri_[0-9]{8}\\.log");
    return std::regex_match(rel, inLog ? log : picture);
}

// The day's log file is kept by its name, however old its time stamp.
static std::string TodaysLog()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char name[40];
    strftime(name, sizeof name, "ZiDeziDaviri_%Y%m%d.log", &t);
    return name;
}

struct Made {
    std::string rel;
    bool inLog;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string pics = g_root + "/p", logs = g_root + "/log";
    std::error_code ec;
    fs::remove_all(pics, ec);
    fs::remove_all(logs, ec);
    fs::create_directories(pics);
    fs::create_directories(logs);
    Settings_SetSaveImagePath((pics + "/").c_str());
    Settings_SetLogDir(logs.c_str());

    std::vector<Made> made;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t from = 0;
    while (from <= text.size() && made.size() < 16) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        bool inLog = line.compare(0, 2, "L/") == 0;
        std::string rel = inLog ? line.substr(2) : line;
        // Paths that stay below their directory and fit.
        if (rel.empty() || rel.size() > 200 || rel[0] == '/' || rel.find('\0') != std::string::npos ||
            rel.find("//") != std::string::npos)
            continue;
        bool bad = false;
        for (size_t p = 0; p <= rel.size() && !bad;) {
            size_t q = rel.find('/', p);
            std::string part = rel.substr(p, q == std::string::npos ? std::string::npos : q - p);
            bad = part == "." || part == ".." || part.size() > 100;
            if (q == std::string::npos)
                break;
            p = q + 1;
        }
        if (bad)
            continue;
        bool isDir = rel.back() == '/';
        if (isDir)
            rel.pop_back();
        std::string path = (inLog ? logs : pics) + "/" + rel;
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (isDir) {
            fs::create_directories(path, ec);
            continue;
        }
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW, 0644);
        if (fd < 0)
            continue;
        struct timespec old[2];
        old[0].tv_sec = old[1].tv_sec = time(nullptr) - 2 * 86400;
        old[0].tv_nsec = old[1].tv_nsec = 0;
        futimens(fd, old);
        close(fd);
        made.push_back({rel, inLog});
    }
    const std::string todayBefore = TodaysLog();
    Retention_Sweep();
    const std::string todayAfter = TodaysLog();
    for (const Made &m : made) {
        if (m.inLog && (m.rel == todayBefore || m.rel == todayAfter))
            continue;
        std::string path = (m.inLog ? logs : pics) + "/" + m.rel;
        struct stat st;
        bool there = lstat(path.c_str(), &st) == 0;
        bool regular = there && S_ISREG(st.st_mode);
        if (!Ours(m.rel, m.inLog)) {
            if (!there)
                fprintf(stderr, "removed: %s\n", path.c_str());
            FUZZ_CHECK(there);
        } else {
            if (regular)
                fprintf(stderr, "kept: %s\n", path.c_str());
            FUZZ_CHECK(!regular);
        }
    }
    return 0;
}

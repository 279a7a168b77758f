// A whole CSV file through Csv2Txt.  Properties: the result is 0 or -100
// (both paths are usable); the TXT file holds only whole lines, the first
// with ten '|', every other with nine; on success it has one line per CSV
// row that is not blank, and converting the same file again gives the same bytes.
#include "fuzz_common.h"

#include "qvpark.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // In memory where possible: a busy disk must not look like a slow input.
    char shm[] = "/dev/shm/qvfuzz_csv_XXXXXX";
    char tmp[] = "/tmp/qvfuzz_csv_XXXXXX";
    char *tmpl = mkdtemp(shm);
    if (tmpl == nullptr)
        tmpl = mkdtemp(tmp);
    if (tmpl == nullptr)
        abort();
    g_dir = tmpl;
    atexit([] {
        unlink((g_dir + "/in.csv").c_str());
        unlink((g_dir + "/out.txt").c_str());
        rmdir(g_dir.c_str());
    });
    return 0;
}

static std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string csv = g_dir + "/in.csv";
    std::string txt = g_dir + "/out.txt";
    {
        std::ofstream f(csv, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    char err[100];
    memset(err, 0, sizeof err);
    int r = Csv2Txt(csv.c_str(), txt.c_str(), err);
    FUZZ_CHECK(r == 0 || r == -100);
    FUZZ_CHECK(strnlen(err, sizeof err) < sizeof err);
    if (r != 0)
        FUZZ_CHECK(err[0] != '\0');

    std::string out = Slurp(txt);
    FUZZ_CHECK(out.empty() || out.back() == '\n');
    size_t lines = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        FUZZ_CHECK(nl != std::string::npos);
        int bars = 0;
        for (size_t i = pos; i < nl; ++i)
            bars += out[i] == '|';
        FUZZ_CHECK(bars == (lines == 0 ? 10 : 9));
        ++lines;
        pos = nl + 1;
    }
    if (r == 0) {
        // One TXT line per CSV row that is not blank (empty or separators
        // only, as far as a C text reaches).
        size_t csvLines = 0;
        // A byte-order mark was taken off with the UTF-8 conversion.
        size_t start = size >= 3 && data[0] == 0xEF && data[1] == 0xBB &&
                               data[2] == 0xBF
                           ? 3
                           : 0;
        while (start < size) {
            size_t end = start;
            while (end < size && data[end] != '\n')
                ++end;
            size_t next = end < size ? end + 1 : end;
            if (end > start && data[end - 1] == '\r' && end < size)
                --end;
            bool blank = true;
            for (size_t i = start; i < end && data[i] != 0; ++i)
                if (data[i] != ',' && data[i] != ' ' && data[i] != '\t')
                    blank = false;
            csvLines += blank ? 0 : 1;
            start = next;
        }
        FUZZ_CHECK(lines == csvLines);
        char err2[100];
        FUZZ_CHECK(Csv2Txt(csv.c_str(), txt.c_str(), err2) == 0);
        FUZZ_CHECK(Slurp(txt) == out);
    }
    return 0;
}

// Replays fuzz inputs without libFuzzer: every file named on the command
// line, or found (recursively) in a directory named there, is handed to the
// harness once.  Used by CTest in the ordinary builds, so every committed
// seed and regression input runs with the 32-bit product compiler too.
#include "fuzz_common.h"

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static bool RunFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", p.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A heap copy of exactly the input size, as libFuzzer hands it over.
    uint8_t *copy = static_cast<uint8_t *>(malloc(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty())
        memcpy(copy, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(copy, bytes.size());
    free(copy);
    return true;
}

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        fs::path p(argv[i]);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            for (const auto &e : fs::recursive_directory_iterator(p, ec))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else if (fs::is_regular_file(p, ec)) {
            files.push_back(p);
        } else {
            fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "no inputs\n");
        return 2;
    }
    for (const auto &f : files)
        if (!RunFile(f))
            return 2;
    printf("replayed %zu inputs\n", files.size());
    return 0;
}

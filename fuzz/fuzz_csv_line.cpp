// One white-list CSV line at a time through csvchr_conv: the first line of
// the input is the header (line index 0, so every input starts from the
// same column positions), each further line a data line.  Properties: no
// access outside the line, output and error buffers; results are known
// codes; a converted header has ten '|' and a data line nine, each output
// ends with its only LF.
#include "fuzz_common.h"

#include "qvpark.h"

#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

static void CheckOutput(const std::vector<char> &out, int bars)
{
    size_t len = strnlen(out.data(), out.size());
    FUZZ_CHECK(len < out.size());
    FUZZ_CHECK(len > 0 && out[len - 1] == '\n');
    int count = 0;
    for (size_t i = 0; i < len; ++i) {
        if (out[i] == '|')
            ++count;
        FUZZ_CHECK(out[i] != '\n' || i == len - 1);
    }
    FUZZ_CHECK(count == bars);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t start = 0;
    int index = 0;
    while (start <= size && index < 64) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        size_t n = end - start;
        if (n > 1023)
            n = 1023;   // a line comes from a buffer of 1024 bytes
        std::vector<char> line(data + start, data + start + n);
        line.push_back('\0');
        std::vector<char> out(1024, 0);
        std::vector<char> err(100, 0);
        int r = csvchr_conv(line.data(), out.data(), ',', '|', index, err.data());
        FUZZ_CHECK(r == 0 || r == -12 || (r >= -9 && r <= -2 && r != -7));
        if (r == 0) {
            CheckOutput(out, index == 0 ? 10 : 9);
        } else {
            FUZZ_CHECK(strnlen(err.data(), err.size()) < err.size());
            FUZZ_CHECK(err[0] != '\0');
        }
        if (index == 0 && r != 0)
            break;   // without a header the data lines mean nothing
        ++index;
        start = end + 1;
    }

    // Separator arguments that are no punctuation are refused.
    char line[] = "a,b";
    std::vector<char> out(1024, 0);
    std::vector<char> err(100, 0);
    FUZZ_CHECK(csvchr_conv(line, out.data(), 'x', '|', 1, err.data()) == -7);
    FUZZ_CHECK(csvchr_conv(nullptr, out.data(), ',', '|', 1, err.data()) == -7);
    return 0;
}

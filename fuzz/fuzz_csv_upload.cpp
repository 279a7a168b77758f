// Any bytes as a white-list CSV uploaded through the console's route into
// the gateway's check (encoding told apart, converted once with the
// library, kept for the send).  Properties: the answer is JSON with the
// row count; a list that is kept has its file, one that failed has an
// error and no file; the directory stays bounded.
#include "fuzz_gateway_http.h"

#include "commands.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace fuzzgw;

static std::unique_ptr<Site> g_site;
static std::string g_dir;

static size_t CountFiles(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char shm[] = "/dev/shm/qvfuzz_upload_XXXXXX";
    char tmp[] = "/tmp/qvfuzz_upload_XXXXXX";
    char *dir = mkdtemp(shm);
    if (dir == nullptr) dir = mkdtemp(tmp);
    if (dir == nullptr) abort();
    g_dir = dir;
    atexit([] {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
    });
    g_site.reset(new Site());
    g_site->gw.upload = [](const std::string &content) { return qvgw::StoreWhiteList(g_dir, content); };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Site &site = *g_site;
    Request req;
    req.method = "POST";
    req.path = "/api/console/whitelist";
    req.remote_addr = "127.0.0.1";
    req.params = {{"name", "list.csv"}};
    req.headers = {{"Host", "127.0.0.1:8080"}, {"Content-Type", "text/csv"},
                   {"Cookie", site.cookie}, {"X-CSRF-Token", site.csrf}};
    req.body.assign(reinterpret_cast<const char *>(data), size);
    Response res = Run(site.router, req);
    if (size == 0) {
        FUZZ_CHECK(res.status == 400);
        return 0;
    }
    FUZZ_CHECK(res.status == 200);
    json r = json::parse(res.body);
    FUZZ_CHECK(r["rows"].is_number_unsigned() || r["rows"] == 0);
    if (r["upload"].is_string()) {
        FUZZ_CHECK(r["error"].is_null());
        struct stat st;
        FUZZ_CHECK(stat((g_dir + "/" + r["upload"].get<std::string>() + ".csv").c_str(), &st) == 0);
    } else {
        FUZZ_CHECK(r["error"].is_string());
    }
    FUZZ_CHECK(CountFiles(g_dir) <= 2 * 33);
    return 0;
}

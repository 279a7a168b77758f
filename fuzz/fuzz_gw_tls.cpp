// The HTTPS certificate and key files as a site may give them (any bytes),
// and the configured host names the made certificate is for: a parse never
// crashes, what it accepts is re-encoded PEM with a full fingerprint, and
// only host names and IP addresses reach a certificate.  The input is cut
// at its first NUL: certificate file, then key file; the same halves are
// the listen host and the public URL.
#include "fuzz_common.h"

#include "http_tls.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

static bool HostOrAddress(const std::string &n)
{
    unsigned char buf[16];
    if (inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1) return true;
    if (n.empty() || n.size() > 253) return false;
    for (char c : n)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t cut = in.find('\0');
    std::string first = in.substr(0, cut), second = cut == std::string::npos ? "" : in.substr(cut + 1);

    qvgw::TlsIdentity id;
    std::string why;
    bool certFault = false;
    if (qvgw::ParseTlsIdentity(first, "cert.pem", second, "key.pem", &id, &why, &certFault)) {
        FUZZ_CHECK(id.certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0) == 0);
        FUZZ_CHECK(id.keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0) == 0);
        FUZZ_CHECK(id.fingerprint.size() == 95 && id.spkiSha256.size() == 44);
    } else {
        FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);
        FUZZ_CHECK(why.find("cert.pem") != std::string::npos || why.find("key.pem") != std::string::npos);
    }

    std::vector<std::string> names = qvgw::CertificateNames(first, second);
    FUZZ_CHECK(std::find(names.begin(), names.end(), "localhost") != names.end());
    for (size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(HostOrAddress(names[i]) && names[i] != "0.0.0.0" && names[i] != "::");
        FUZZ_CHECK(std::count(names.begin(), names.end(), names[i]) == 1);
    }
    return 0;
}

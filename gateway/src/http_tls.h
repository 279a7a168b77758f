// http_tls.h -- the certificate and key the HTTP server speaks TLS with:
// read from the configured files, or made once (self-signed) and kept in a
// directory of the gateway's own, and the fingerprints an operator checks.
#pragma once

#include <string>
#include <vector>

namespace qvgw {

struct TlsIdentity {
    std::string certPem;        // the leaf first, then any chain, as PEM
    std::string keyPem;         // PKCS#8 PEM, unencrypted
    std::string fingerprint;    // SHA-256 of the leaf, "AB:CD:..." as openssl x509 -fingerprint prints it
    std::string spkiSha256;     // base64 SHA-256 of the leaf's public key (curl --pinnedpubkey, browsers)
    std::string notAfter;       // "2029-04-08 00:45:12 UTC"
    bool expired = false;
};

// The same from the files' text (certName, keyName: for the reason).
bool ParseTlsIdentity(const std::string &certText, const std::string &certName, const std::string &keyText,
                      const std::string &keyName, TlsIdentity *out, std::string *why, bool *certFault = nullptr);

// The first of names that the identity's certificate does not hold; "" when
// it holds them all.
std::string TlsMissingName(const TlsIdentity &id, const std::vector<std::string> &names);

// The generated certificate's files in dir.
std::string GeneratedCertPath(const std::string &dir);
std::string GeneratedKeyPath(const std::string &dir);

// Reads a certificate (chain) and its private key; false with the reason in
// *why, which names the file at fault.  *certFault: the fault is the
// certificate's (otherwise the key's).
bool LoadTlsIdentity(const std::string &certFile, const std::string &keyFile, TlsIdentity *out, std::string *why,
                     bool *certFault = nullptr);

// The self-signed certificate kept in dir (made with its parents, 0700):
// reused while it is valid for 30 more days, covers every name and matches
// its key; made anew (EC P-256, 825 days) otherwise.  *made tells which, and
// *reason why a new one was made.  The key file is kept at mode 0600.
bool GeneratedTlsIdentity(const std::string &dir, const std::vector<std::string> &names, TlsIdentity *out,
                          bool *made, std::string *reason, std::string *why);

// The names the generated certificate is made for: the host of http.listen
// (the machine's own name when it listens on every address) and that of
// http.public_url, then localhost and the loopback addresses.  Only host
// names and IP addresses; anything else is left out.
std::vector<std::string> CertificateNames(const std::string &listenHost, const std::string &publicUrl);

// Whether host is a loopback address, or a name whose every address is one
// (resolve: look the name up; otherwise only "localhost").
bool LoopbackHost(const std::string &host, bool resolve);

}  // namespace qvgw

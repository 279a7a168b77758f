// http_tls.cpp -- see http_tls.h.
#include "http_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace qvgw {
namespace {

constexpr long kValidDays = 825;            // the longest that every client platform accepts
constexpr long kRenewDays = 30;             // made anew when fewer remain
constexpr size_t kMaxPemBytes = 1u << 20;   // a chain of a few certificates is a few kB

// One deleter for all OpenSSL types used here; the overload is picked by the pointer's type.
struct Free {
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(GENERAL_NAMES *p) const { GENERAL_NAMES_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
// Sole owner of an OpenSSL object. Early returns then free what was made so far.
template <class T> using Own = std::unique_ptr<T, Free>;

// Takes the oldest error in the thread's queue, usually the cause, and empties the rest so that it
// cannot be blamed on a later call. Functions that report through it clear the queue before they
// start.
std::string OpenSslError()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Never asks on a terminal for the pass phrase of an encrypted key.
int NoPassword(char *, int, int, void *) { return -1; }

// Reads a whole file into *out, or returns false with the reason. On failure *out may hold a part
// of the file and must not be used.
bool ReadSmall(const std::string &path, std::string *out, std::string *why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out->append(buf, static_cast<size_t>(n));
        // Checked after each piece, so memory stays within the limit plus one buffer of 8 KiB,
        // even for a device that never ends. Exactly 1 MiB still passes.
        if (out->size() > kMaxPemBytes) {
            close(fd);
            *why = path + " is larger than 1 MiB: not a certificate or key";
            return false;
        }
    }
    // Kept before close, which may change errno.
    int err = errno;
    close(fd);
    if (n < 0) {
        *why = "cannot read " + path + ": " + strerror(err);
        return false;
    }
    return true;
}

// An empty string means failure; callers test for that.
std::string Pem(X509 *x)
{
    Own<BIO> b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_X509(b.get(), x) != 1) return {};
    char *data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    // The data belongs to the BIO and goes away with it, so it is copied out here.
    return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY *k)
{
    Own<BIO> b(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted; whoever stores the result has to
    // protect it.
    if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char *data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string Base64(const unsigned char *d, size_t n)
{
    // Four characters for each started group of three bytes, plus the zero that EVP_EncodeBlock
    // writes at the end. A SHA-256 digest of 32 bytes makes 11 groups, so 45 bytes are reserved
    // and the resize leaves 44.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), d, static_cast<int>(n));
    out.resize(static_cast<size_t>(std::max(0, len)));
    return out;
}

std::string TimeText(const ASN1_TIME *t)
{
    struct tm tm {};
    // A time that cannot be read gives "?" instead of an error, as the text is for display.
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// What an operator compares: the leaf's digests and end of validity.
void Describe(X509 *leaf, TlsIdentity *id)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(leaf, EVP_sha256(), md, &n);
    static const char hex[] = "0123456789ABCDEF";
    id->fingerprint.clear();
    // Two hex digits per byte with colons between: 0xA3 gives "A3", and 32 bytes give 95
    // characters.
    for (unsigned i = 0; i < n; ++i) {
        if (i) id->fingerprint += ':';
        id->fingerprint += hex[md[i] >> 4];
        id->fingerprint += hex[md[i] & 15];
    }
    // Over the whole SubjectPublicKeyInfo, as pins are.
    unsigned char *der = nullptr;
    // With a null der, OpenSSL allocates the buffer itself; hence the OPENSSL_free below.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
    n = 0;
    if (len > 0 && EVP_Digest(der, static_cast<size_t>(len), md, &n, EVP_sha256(), nullptr) == 1)
        id->spkiSha256 = Base64(md, n);
    OPENSSL_free(der);
    id->notAfter = TimeText(X509_get0_notAfter(leaf));
    // OpenSSL returns 0 when it cannot read the time, so an unreadable end of validity counts as
    // expired.
    id->expired = X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0;
}

// Parses what was read; false with *why.
bool Parse(const std::string &certText, const std::string &certFile, const std::string &keyText,
           const std::string &keyFile, TlsIdentity *out, std::string *why, bool *certFault,
           Own<X509> *leafOut = nullptr)
{
    // Drops errors left by earlier calls on this thread, so that a message built below speaks of
    // this pair.
    ERR_clear_error();
    *certFault = true;
    Own<BIO> cb(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
    std::vector<Own<X509>> chain;
    // Reads certificates until no further one is found. The end of the text is reported as an
    // error too, which is why the queue is cleared after the loop.
    while (cb) {
        X509 *x = PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr);
        if (!x) break;
        chain.emplace_back(x);
    }
    ERR_clear_error();
    // Up to here certFault is true, and it turns false once a certificate was found. A caller can
    // thus tell which of the two files to point at; a key that does not match counts as the key's
    // fault.
    if (chain.empty()) {
        *why = certFile + " holds no PEM certificate";
        return false;
    }
    *certFault = false;
    Own<BIO> kb(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    Own<EVP_PKEY> key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr) : nullptr);
    if (!key) {
        ERR_clear_error();
        *why = keyFile + " holds no unencrypted PEM private key";
        return false;
    }
    // The server's own certificate has to come first in the file, with its issuers after it. A
    // chain in another order fails here even if the right certificate is in it.
    if (X509_check_private_key(chain[0].get(), key.get()) != 1) {
        ERR_clear_error();
        *why = keyFile + " is not the key of the first certificate in " + certFile;
        return false;
    }
    // Written out again as the server's TLS library reads it best, without
    // whatever text lay around the blocks.
    out->certPem.clear();
    for (auto &x : chain) out->certPem += Pem(x.get());
    out->keyPem = Pem(key.get());
    if (out->certPem.empty() || out->keyPem.empty()) {
        *why = "cannot encode " + certFile + ": " + OpenSslError();
        return false;
    }
    Describe(chain[0].get(), out);
    // Last, because the move empties chain[0], which the encoding and Describe still needed.
    if (leafOut) *leafOut = std::move(chain[0]);
    return true;
}

// buf needs room for 16 bytes, whichever kind is tried. They are filled in network order, the form
// that a certificate's address entry takes, and *len is 4 or 16. When s is no address, *len keeps
// its old value.
bool IpLiteral(const std::string &s, unsigned char *buf, int *len)
{
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
        *len = 4;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        *len = 16;
        return true;
    }
    return false;
}

// Accepts letters, digits and hyphens in labels of 1 to 63 characters, at most 253 in all.
// "gate-1.lan" passes; "a..b", "my_host", "*.lan" and a name with a dot at either end do not.
bool DnsName(const std::string &s)
{
    if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
    size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            // Two dots in a row: the label between them is empty.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        // Counts the character while testing it, so the 64th in a label is the one refused.
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-') || ++label > 63) return false;
    }
    return true;
}

std::string Lower(std::string s)
{
    // By way of unsigned char, because tolower is undefined for the negative values a plain char
    // may have.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether the certificate names every one of names.
bool Covers(X509 *x, const std::vector<std::string> &names, std::string *missing)
{
    // Stops at the first name that is not covered and reports that one; an empty list is covered
    // by any certificate.
    for (const std::string &n : names) {
        unsigned char buf[16];
        int len = 0;
        // Addresses and host names are separate kinds of entry in a certificate, so each is looked
        // up by its own function. Wildcards do not count: an entry "*.lan" does not cover
        // "gate.lan".
        bool ok = IpLiteral(n, buf, &len) ? X509_check_ip_asc(x, n.c_str(), 0) == 1
                                          : X509_check_host(x, n.c_str(), n.size(), X509_CHECK_FLAG_NO_WILDCARDS,
                                                            nullptr) == 1;
        if (!ok) {
            *missing = n;
            return false;
        }
    }
    return true;
}

bool AddExtension(X509 *x, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer, so it stands for both. The "hash" value of the subject
    // key identifier is computed from the public key, which must therefore be set before this is
    // called.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The value is parsed in OpenSSL's configuration syntax. Make passes fixed text only; names go
    // through AddNames.
    Own<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// The names go in as structures, never through OpenSSL's configuration
// syntax: a name is data.
bool AddNames(X509 *x, const std::vector<std::string> &names)
{
    // Ownership moves up step by step: the string into its GENERAL_NAME, that into this list, and
    // the list is freed on return. What has not been handed on when a step fails is freed by hand.
    Own<GENERAL_NAMES> gens(GENERAL_NAMES_new());
    if (!gens) return false;
    for (const std::string &n : names) {
        GENERAL_NAME *g = GENERAL_NAME_new();
        if (!g) return false;
        unsigned char buf[16];
        int len = 0;
        if (IpLiteral(n, buf, &len)) {
            ASN1_OCTET_STRING *ip = ASN1_OCTET_STRING_new();
            if (!ip || ASN1_OCTET_STRING_set(ip, buf, len) != 1) {
                ASN1_OCTET_STRING_free(ip);
                GENERAL_NAME_free(g);
                return false;
            }
            GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
        } else {
            ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
            if (!dns || ASN1_STRING_set(dns, n.data(), static_cast<int>(n.size())) != 1) {
                ASN1_IA5STRING_free(dns);
                GENERAL_NAME_free(g);
                return false;
            }
            // From here g owns the string, so freeing g would free both.
            GENERAL_NAME_set0_value(g, GEN_DNS, dns);
        }
        if (!sk_GENERAL_NAME_push(gens.get(), g)) {
            GENERAL_NAME_free(g);
            return false;
        }
    }
    // Encodes the list into the certificate and leaves the list itself ours, so gens still frees
    // it.
    return X509_add1_ext_i2d(x, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool Make(const std::vector<std::string> &names, Own<X509> *certOut, Own<EVP_PKEY> *keyOut, std::string *why)
{
    ERR_clear_error();
    Own<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Own<X509> x(X509_new());
    Own<BIGNUM> serial(BN_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require. The chain stops at the
    // first failure, and its error waits in the queue for the message below. A serial of 127
    // random bits keeps two certificates made for the same name apart.
    bool ok = key && x && serial && X509_set_version(x.get(), 2) == 1 &&
              BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) &&
              // An hour back: a client whose clock is a little behind still takes it.
              X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) &&
              X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(kValidDays), 0, nullptr) &&
              X509_set_pubkey(x.get(), key.get()) == 1;
    if (ok) {
        X509_NAME *name = X509_get_subject_name(x.get());
        // A common name may have 64 characters at most, and OpenSSL refuses a longer one. The cut
        // loses nothing, as the full name goes into the subject alternative names.
        std::string cn = names.empty() ? "qvparkd" : names[0].substr(0, 64);
        // The order matters. The issuer is copied from the subject, so the subject must be
        // complete first; signing comes last because the signature covers everything set before
        // it.
        ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("qvparkd"),
                                        -1, -1, 0) == 1 &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()),
                                        -1, -1, 0) == 1 &&
             X509_set_issuer_name(x.get(), name) == 1 &&
             AddExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(x.get(), NID_key_usage, "critical,digitalSignature") &&
             AddExtension(x.get(), NID_ext_key_usage, "serverAuth") &&
             AddExtension(x.get(), NID_subject_key_identifier, "hash") && AddNames(x.get(), names) &&
             X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
    }
    if (!ok) {
        *why = "cannot make a certificate: " + OpenSslError();
        return false;
    }
    *certOut = std::move(x);
    *keyOut = std::move(key);
    return true;
}

// Written in full under a new name, then renamed: a crash leaves the old
// file or the new one, never half of one.
bool WriteExact(const std::string &path, const std::string &data, mode_t mode, std::string *why)
{
    // In the same directory, hence on the same file system, where rename can replace the old file
    // in one step.
    std::string tmp = path + ".tmp";
    // A leftover from an interrupted run would make O_EXCL fail. O_EXCL in turn ensures that the
    // data goes into a file created just now, with no one else's mode or link.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // The umask may have taken bits from the mode given to open; fchmod sets exactly the wanted
    // one before any data is written.
    bool ok = fd >= 0 && fchmod(fd, mode) == 0;
    size_t off = 0;
    // write may take less than it was offered, so the loop goes on from where it stopped.
    while (ok && off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        ok = n > 0;
        if (ok) off += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a power cut could leave the new name on an
    // empty file.
    ok = ok && fsync(fd) == 0;
    int err = errno;
    if (fd >= 0) close(fd);
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (!err) err = errno;
        unlink(tmp.c_str());
        *why = "cannot write " + path + ": " + strerror(err ? err : EIO);
    }
    return ok;
}

bool MakeDir(const std::string &dir, std::string *why)
{
    // Makes each parent in turn: "/var/lib/gw" gives "/var", "/var/lib" and then the whole.
    // Starting at 1 skips the leading slash. Directories that exist keep their mode; new ones get
    // 0700.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string p = dir.substr(0, i);
        if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot make " + p + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    // mkdir also says EEXIST for a plain file of that name, so the result is checked once more. An
    // empty dir fails here too.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = dir + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace

bool ParseTlsIdentity(const std::string &certText, const std::string &certName, const std::string &keyText,
                      const std::string &keyName, TlsIdentity *out, std::string *why, bool *certFault)
{
    bool dummy = false;
    return Parse(certText, certName, keyText, keyName, out, why, certFault ? certFault : &dummy);
}

// Returns the first name the certificate lacks, or an empty string when it has them all. A
// certificate that cannot be read covers nothing, so the first name is returned. Only the first
// certificate of the chain is looked at.
std::string TlsMissingName(const TlsIdentity &id, const std::vector<std::string> &names)
{
    Own<BIO> b(BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size())));
    Own<X509> leaf(b ? PEM_read_bio_X509(b.get(), nullptr, NoPassword, nullptr) : nullptr);
    ERR_clear_error();
    if (!leaf) return names.empty() ? "" : names[0];
    std::string missing;
    return Covers(leaf.get(), names, &missing) ? "" : missing;
}

std::string GeneratedCertPath(const std::string &dir) { return dir + "/https.crt"; }
std::string GeneratedKeyPath(const std::string &dir) { return dir + "/https.key"; }

bool LoadTlsIdentity(const std::string &certFile, const std::string &keyFile, TlsIdentity *out, std::string *why,
                     bool *certFault)
{
    bool dummy = false;
    if (!certFault) certFault = &dummy;
    std::string certText, keyText;
    *certFault = true;
    if (!ReadSmall(certFile, &certText, why)) return false;
    *certFault = false;
    if (!ReadSmall(keyFile, &keyText, why)) return false;
    bool ok = Parse(certText, certFile, keyText, keyFile, out, why, certFault);
    // Wipes the text read from the file; the caller's copy in out->keyPem remains.
    OPENSSL_cleanse(&keyText[0], keyText.size());
    return ok;
}

bool GeneratedTlsIdentity(const std::string &dir, const std::vector<std::string> &names, TlsIdentity *out,
                          bool *made, std::string *reason, std::string *why)
{
    *made = false;
    // Doubles as the decision: while it stays empty, the pair on disk is kept; any text in it
    // means that a new pair is made.
    reason->clear();
    if (!MakeDir(dir, why)) return false;
    const std::string certFile = GeneratedCertPath(dir), keyFile = GeneratedKeyPath(dir);
    struct stat st;
    // The certificate first, the key second: st must end up holding the key's mode for the test
    // below.
    bool haveCert = stat(certFile.c_str(), &st) == 0, haveKey = stat(keyFile.c_str(), &st) == 0;
    if (haveCert && haveKey) {
        // An operator's chmod, a copy from a backup: the key is ours alone.
        if ((st.st_mode & 077) && chmod(keyFile.c_str(), 0600) != 0) {
            *why = "cannot make " + keyFile + " private (mode 0600): " + strerror(errno);
            return false;
        }
        std::string certText, keyText, readWhy, missing;
        bool certFault = false;
        // Parse hands over the parsed certificate because TlsIdentity has the end of validity only
        // as text.
        Own<X509> leaf;
        if (!ReadSmall(certFile, &certText, &readWhy) || !ReadSmall(keyFile, &keyText, &readWhy) ||
            !Parse(certText, certFile, keyText, keyFile, out, &readWhy, &certFault, &leaf)) {
            *reason = readWhy;
        } else if (out->expired) {
            *reason = "it expired on " + out->notAfter;
        } else {
            // 30 days are 2592000 seconds. A certificate made for 825 days is thus replaced by the
            // first call after about day 795. A time that cannot be compared gives 0 and also
            // leads to a new one.
            time_t soon = time(nullptr) + kRenewDays * 86400;
            if (X509_cmp_time(X509_get0_notAfter(leaf.get()), &soon) <= 0)
                *reason = "it expires on " + out->notAfter;
            else if (!Covers(leaf.get(), names, &missing))
                *reason = "it does not name " + missing;
        }
        if (!keyText.empty()) OPENSSL_cleanse(&keyText[0], keyText.size());
        if (reason->empty()) return true;
    } else {
        *reason = haveCert || haveKey ? "half of it is missing" : "there was none";
    }
    // The old pair is not deleted first: it is replaced file by file once the new one is complete
    // in memory. If the run breaks off between the two, the key no longer matches the old
    // certificate; Parse notices that next time and both are made again.
    Own<X509> x;
    Own<EVP_PKEY> key;
    if (!Make(names, &x, &key, why)) return false;
    out->certPem = Pem(x.get());
    out->keyPem = Pem(key.get());
    if (out->certPem.empty() || out->keyPem.empty()) {
        *why = "cannot encode the new certificate: " + OpenSslError();
        return false;
    }
    // The key first: a certificate on disk always has its key beside it.
    if (!WriteExact(keyFile, out->keyPem, 0600, why) || !WriteExact(certFile, out->certPem, 0644, why)) return false;
    // Syncing the directory makes the renames themselves last through a power cut. If it cannot be
    // opened, the new pair is used all the same.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    // out may still hold the digests and dates of the old certificate from Parse; they are
    // replaced by those of the new one.
    Describe(x.get(), out);
    *made = true;
    return true;
}

std::vector<std::string> CertificateNames(const std::string &listenHost, const std::string &publicUrl)
{
    std::vector<std::string> names;
    // Takes a candidate in any spelling: brackets come off, letters become small so that "Gate"
    // and "gate" count once, and anything that is neither an address nor a DNS name is dropped
    // without a word.
    auto add = [&names](std::string n) {
        if (n.size() > 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
        n = Lower(n);
        unsigned char buf[16];
        int len = 0;
        if (!IpLiteral(n, buf, &len) && !DnsName(n)) return;
        // "Every address" is no address a client can ask for.
        if (n == "0.0.0.0" || (len == 16 && IN6_IS_ADDR_UNSPECIFIED(reinterpret_cast<const in6_addr *>(buf)))) return;
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    // The public name first: it becomes the certificate's common name.
    size_t scheme = publicUrl.find("://");
    // A public URL without "://" contributes no name.
    if (scheme != std::string::npos) {
        std::string auth = publicUrl.substr(scheme + 3);
        auth = auth.substr(0, auth.find('/'));
        // An IPv6 host is full of colons, so it is taken from between its brackets: "[::1]:8080"
        // gives "::1". Cutting at the last colon would go wrong when no port follows.
        if (!auth.empty() && auth[0] == '[') {
            size_t end = auth.find(']');
            if (end != std::string::npos) add(auth.substr(1, end - 1));
        } else {
            add(auth.substr(0, auth.rfind(':')));
        }
    }
    // Listening on every address gives no name to put in, so the machine's own host name is used
    // instead.
    if (listenHost.empty() || listenHost == "0.0.0.0" || listenHost == "::") {
        // Filled with zeros and offered one byte short, so the text is terminated even if
        // gethostname cuts a long name.
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) == 0) add(host);
    } else {
        add(listenHost);
    }
    // Added whatever the settings are, so that a client on the same machine can connect by any of
    // these; add drops those already listed.
    add("localhost");
    add("127.0.0.1");
    add("::1");
    return names;
}

bool LoopbackHost(const std::string &host, bool resolve)
{
    auto loopback = [](const sockaddr *sa) {
        // The whole block whose first byte is 127 is loopback in IPv4, not just one address.
        if (sa->sa_family == AF_INET)
            return (ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
        if (sa->sa_family == AF_INET6) {
            const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
            if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
            // An IPv4 address mapped into IPv6 keeps its four bytes at the end, so byte 12 is its
            // first.
            return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
        }
        return false;
    };
    unsigned char buf[16];
    int len = 0;
    // Without leave to resolve, a name is judged by its spelling alone and only "localhost"
    // passes, in any case of letters. Address literals need no lookup and go on below.
    if (!IpLiteral(host, buf, &len) && !resolve) return Lower(host) == "localhost";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = IpLiteral(host, buf, &len) ? AI_NUMERICHOST : 0;
    addrinfo *res = nullptr;
    // A name that does not resolve is not taken for loopback.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    bool all = true;
    // One address outside loopback is enough for false. The list has at least one entry here, so
    // true is never the answer for an empty one.
    for (addrinfo *a = res; a; a = a->ai_next) all = all && loopback(a->ai_addr);
    freeaddrinfo(res);
    return all;
}

}  // namespace qvgw

// The test PKI: a CA, member and administrator certificates made at test
// time with OpenSSL's own API (P-256 keys, and an Ed25519 CA) in a fresh
// scratch directory, each as "<name>.pem" and "<name>.key". Nothing here is
// a fixed secret: every run makes its own keys. Assertions report through
// GoogleTest, so only tests and their helpers include this.
#pragma once

#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"
#include "transport/tls.h"

namespace quend::support {

// One deleter for the OpenSSL types the tests own; unique_ptr picks the overload by the pointee
// type, so each Owned<T> is freed with its matching free call.
struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// ---- Credentials ----

inline Owned<EVP_PKEY> newKey(bool ed25519 = false) {
    // A failed generation is reported through GoogleTest but still returns, wrapping null, so a
    // caller gets a null key rather than a crash here.
    EVP_PKEY* k = ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : EVP_EC_gen("P-256");
    EXPECT_NE(k, nullptr);
    return Owned<EVP_PKEY>(k);
}

// A key of another kind, named "rsa:<bits>", "dsa:<bits>", "ec:<curve>",
// "ed25519" or "ed448".
inline Owned<EVP_PKEY> keyOfKind(const std::string& kind) {
    EVP_PKEY* k = nullptr;
    // The text after the first colon is the argument: "rsa:2048" gives "2048", while for
    // "ed25519", which has no colon, npos + 1 wraps to 0, so arg is the whole name and goes
    // unused.
    const std::string arg = kind.substr(kind.find(':') + 1);
    if (kind.starts_with("rsa:")) {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(std::stoul(arg)));
    } else if (kind.starts_with("ec:")) {
        k = EVP_EC_gen(arg.c_str());
    } else if (kind == "ed25519" || kind == "ed448") {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, kind == "ed25519" ? "ED25519" : "ED448");
    } else if (kind.starts_with("dsa:")) {
        // DSA needs its domain parameters first.
        EVP_PKEY* params = nullptr;
        // DSA parameters are generated at the requested bit size, then a key context is built from
        // them; a failed step leaves params or k null and the later steps are skipped.
        Owned<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
        if (pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), int(std::stoul(arg))) == 1)
            EVP_PKEY_paramgen(pctx.get(), &params);
        Owned<EVP_PKEY> held(params);
        Owned<EVP_PKEY_CTX> kctx(params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr);
        if (kctx && EVP_PKEY_keygen_init(kctx.get()) == 1) EVP_PKEY_keygen(kctx.get(), &k);
    }
    // An unknown kind reaches here with k still null, so the failure names the kind that was asked
    // for.
    EXPECT_NE(k, nullptr) << kind;
    return Owned<EVP_PKEY>(k);
}

inline const EVP_MD* digestFor(EVP_PKEY* signer) {
    // EdDSA keys sign the message itself and take no separate digest, so Ed25519 and Ed448 get
    // null and every other key type gets SHA-256.
    return EVP_PKEY_is_a(signer, "ED25519") || EVP_PKEY_is_a(signer, "ED448") ? nullptr : EVP_sha256();
}

// A subject from (nid, text) pairs, in order; an empty list makes an empty name.
inline Owned<X509_NAME> subjectOf(std::vector<std::pair<int, std::string>> entries) {
    Owned<X509_NAME> name(X509_NAME_new());
    // Each entry is appended as ASCII text at the end of the name, so the list's order is the
    // encoded order; a failed entry is reported but the loop goes on.
    for (auto& [nid, text] : entries)
        EXPECT_EQ(X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             int(text.size()), -1, 0),
                  1);
    return name;
}

inline Owned<X509_NAME> cnSubject(const std::string& cn) { return subjectOf({{NID_commonName, cn}}); }

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    // The context lets extension values that refer to the issuer or subject certificate be
    // resolved; makeCert passes the certificate itself as both.
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(X509_add_ext(cert, ext, -1), 1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `subject`, signed by the issuer (itself when
// `issuer` is null).
inline Owned<X509> makeCert(const X509_NAME* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                            bool ca) {
    // Static, so the count runs across every certificate made in the process: the first gets 100,
    // the next 101, giving distinct serials.
    static long serial = 100;
    Owned<X509> cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from an hour before now to a day after, so a small clock difference does not make a
    // fresh certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_subject_name(cert.get(), subject);
    // A self-signed certificate names itself as issuer; otherwise the issuer's subject is copied
    // in so the chain links by name.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509_set_pubkey(cert.get(), key);
    if (ca) {
        addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // When issuer is null, issuer_key is ignored and the certificate is signed by its own key.
    EVP_PKEY* signer = issuer ? issuer_key : key;
    EXPECT_GT(X509_sign(cert.get(), signer, digestFor(signer)), 0);
    return cert;
}

inline void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_X509(f, cert), 1);
    std::fclose(f);
}

inline void writeKey(const std::string& path, EVP_PKEY* key, const char* passphrase = nullptr) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // With a passphrase the PEM is encrypted with AES-256-CBC under it; without one the key is
    // written in the clear.
    const EVP_CIPHER* cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
    auto* kstr = reinterpret_cast<const unsigned char*>(passphrase);
    int klen = passphrase ? int(std::strlen(passphrase)) : 0;
    ASSERT_EQ(PEM_write_PrivateKey(f, key, cipher, kstr, klen, nullptr, nullptr), 1);
    std::fclose(f);
    // The mode is narrowed to owner read and write only after writing, so until then the file has
    // whatever mode the umask allowed.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// How a request is signed where the signer's usual digest is not wanted:
// `digest` by name ("MD5", "SHA1", ...; empty for Ed25519 and Ed448), and
// for RSA optionally with PSS padding over that digest.
struct RequestSigning {
    std::string digest;
    bool pss = false;
};

inline std::string pemOfRequest(X509_REQ* req) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(bio.get(), req);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so it is copied into the string before bio is
    // freed on return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(n));
}

// A request for `key` signed by itself as `how` says.
inline std::string requestPemSigned(const X509_NAME* subject, EVP_PKEY* key, const RequestSigning& how) {
    Owned<X509_REQ> req(X509_REQ_new());
    X509_REQ_set_version(req.get(), 0);
    X509_REQ_set_subject_name(req.get(), subject);
    X509_REQ_set_pubkey(req.get(), key);
    Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
    // The key context is created and owned by md; it is only borrowed here to set the padding.
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit_ex(md.get(), &pctx, how.digest.empty() ? nullptr : how.digest.c_str(),
                                    nullptr, nullptr, key, nullptr),
              1)
        << how.digest;
    if (how.pss) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
    }
    // The request is signed with whatever md was set up with, so the chosen digest and padding are
    // what it carries.
    EXPECT_GT(X509_REQ_sign_ctx(req.get(), md.get()), 0) << how.digest;
    return pemOfRequest(req.get());
}

// The request carries key's public key but is signed by signer, so a different signer yields a
// signature that does not verify against the request's own key.
inline std::string requestPem(const X509_NAME* subject, EVP_PKEY* key, EVP_PKEY* signer,
                              bool ask_for_ca = false) {
    Owned<X509_REQ> req(X509_REQ_new());
    X509_REQ_set_version(req.get(), 0);
    X509_REQ_set_subject_name(req.get(), subject);
    X509_REQ_set_pubkey(req.get(), key);
    // The CA flag and keyCertSign go into the request as requested extensions; the request keeps
    // its own encoding, so the stack and its entries are freed right after.
    if (ask_for_ca) {
        STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
        sk_X509_EXTENSION_push(
            exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE"));
        sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "keyCertSign"));
        X509_REQ_add_extensions(req.get(), exts);
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    EXPECT_GT(X509_REQ_sign(req.get(), signer, digestFor(signer)), 0);
    return pemOfRequest(req.get());
}

// Everything the tests use, made once: two CAs (one Ed25519), members 1 to
// 3, and certificates with odd names, each as "<name>.pem" and "<name>.key".
class Pki {
  public:
    // CAs come first because leaf looks its issuer up in certs and keys; a name not yet made would
    // insert an empty entry, and the leaf would then sign itself.
    Pki() {
        makeCa("ca", false);
        makeCa("ca2", false);
        makeCa("caed", true);
        leaf("node1", cnSubject("quend-node-1"), "ca");
        leaf("node2", cnSubject("quend-node-2"), "ca");
        leaf("node3", cnSubject("quend-node-3"), "ca");
        leaf("admin", cnSubject("quend-admin-ops"), "ca");
        // Common names of exactly 63 and 64 characters, 64 being the X.509 upper bound for a
        // common name.
        leaf("cn63", cnSubject(padded(63)), "ca");
        leaf("cn64", cnSubject(padded(64)), "ca");
        leaf("nocn", subjectOf({{NID_organizationName, "quend"}}), "ca");
        // Same common name as node2 but issued by ca2, so only the issuer tells the two apart.
        leaf("foreign", cnSubject("quend-node-2"), "ca2");
        writeKey(path("node2-encrypted.key"), keys["node2"].get(), "secret words");
        writeKey(path("ca-encrypted.key"), keys["ca"].get(), "secret words");
    }
    std::string path(const std::string& name) const { return dir.pathOf(name); }
    std::string pem(const std::string& name) const { return path(name + ".pem"); }
    std::string key(const std::string& name) const { return path(name + ".key"); }
    // Config strings must outlive the contexts made from them.
    tls::Config config(const std::string& name, const std::string& ca = "ca") {
        strings.push_back(pem(name));
        const std::string& c = strings.back();
        strings.push_back(key(name));
        const std::string& k = strings.back();
        strings.push_back(pem(ca));
        return {c, k, strings.back()};
    }

    // The prefix is 13 characters, so the first added letter is 'a' + 13 % 26 = 'n' and padded(15)
    // is "quend-node-1-no"; any n of 13 or less returns the prefix unchanged.
    static std::string padded(std::size_t n) {
        std::string s = "quend-node-1-";
        while (s.size() < n)
            s.push_back(char('a' + s.size() % 26));
        return s;
    }

    support::ScratchDir dir;
    std::map<std::string, Owned<EVP_PKEY>> keys;
    std::map<std::string, Owned<X509>> certs;
    std::deque<std::string> strings;

    void makeCa(const std::string& name, bool ed25519) {
        keys[name] = newKey(ed25519);
        certs[name] =
            makeCert(cnSubject("quend test " + name).get(), keys[name].get(), nullptr, nullptr, true);
        writeCert(pem(name), certs[name].get());
        writeKey(key(name), keys[name].get());
    }
    void leaf(const std::string& name, Owned<X509_NAME> subject, const std::string& ca = "ca") {
        // Every leaf gets a P-256 key; subject is freed when this returns, after makeCert has set
        // it on the certificate.
        keys[name] = newKey();
        certs[name] =
            makeCert(subject.get(), keys[name].get(), certs[ca].get(), keys[ca].get(), /*ca=*/false);
        writeCert(pem(name), certs[name].get());
        writeKey(key(name), keys[name].get());
    }
};

} // namespace quend::support

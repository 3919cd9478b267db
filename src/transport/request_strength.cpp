// The strength rules of request_strength.h, judged on the parsed request:
// the key by its type, size and named curve; the digest by the signature
// algorithm's identifier, or for RSA-PSS by the hash named in its
// parameters.
#include "transport/request_strength.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

namespace quend::tls {

namespace {

bool soundKey(const EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
        return EVP_PKEY_get_bits(key) >= min_rsa_bits;
    case EVP_PKEY_EC: {
        // A key with explicit curve parameters has no group name.
        std::array<char, 64> name{};
        std::size_t len = 0;
        if (EVP_PKEY_get_group_name(key, name.data(), name.size(), &len) != 1) return false;
        const int nid = OBJ_sn2nid(name.data());
        return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
    }
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
        return true;
    default:
        return false;
    }
}

bool soundDigest(int nid) {
    switch (nid) {
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha3_256:
    case NID_sha3_384:
    case NID_sha3_512:
        return true;
    default:
        return false;
    }
}

// The hash an RSA-PSS signature names in its parameters (SHA-1 when they
// leave it out); NID_undef when they cannot be read.
int pssDigest(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* object = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    if (type != V_ASN1_SEQUENCE || !value) return NID_undef;
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* der = ASN1_STRING_get0_data(sequence);
    RSA_PSS_PARAMS* params = d2i_RSA_PSS_PARAMS(nullptr, &der, ASN1_STRING_length(sequence));
    if (!params) return NID_undef;
    const int nid = params->hashAlgorithm ? OBJ_obj2nid(params->hashAlgorithm->algorithm) : NID_sha1;
    RSA_PSS_PARAMS_free(params);
    return nid;
}

bool soundSignature(const X509_REQ* request) {
    const int signature = X509_REQ_get_signature_nid(request);
    if (signature == NID_rsassaPss) {
        const ASN1_BIT_STRING* bits = nullptr;
        const X509_ALGOR* algorithm = nullptr;
        X509_REQ_get0_signature(request, &bits, &algorithm);
        return algorithm && soundDigest(pssDigest(algorithm));
    }
    int digest = NID_undef, key_type = NID_undef;
    if (OBJ_find_sigid_algs(signature, &digest, &key_type) != 1) return false;
    if (key_type == NID_ED25519 || key_type == NID_ED448) return digest == NID_undef;
    return soundDigest(digest);
}

} // namespace

Status checkRequestStrength(const X509_REQ* request, const EVP_PKEY* key) {
    if (!soundKey(key)) return Error::WeakCertificateKey;
    if (!soundSignature(request)) return Error::WeakRequestDigest;
    return okStatus();
}

std::string_view requestStrengthRule(Error error) {
    switch (error) {
    case Error::WeakCertificateKey:
        return "the issuer signs only RSA keys of at least 2048 bits, EC keys on P-256, P-384 or P-521, "
               "and Ed25519 or Ed448 keys";
    case Error::WeakRequestDigest:
        return "a certificate request must be signed with SHA-256, SHA-384, SHA-512 or SHA-3, "
               "never MD5 or SHA-1";
    default:
        return {};
    }
}

} // namespace quend::tls

// What an enrollment issuer signs: only keys a member can use, proved by a
// request signature made with a digest that still resists collisions. A
// certificate for anything else would spend the node's token and then be
// refused by the members or left unpresentable by TLS 1.3, so such a
// request is refused before the token is looked at, with the rule it broke.
//
// Keys: RSA (plain or PSS) of 2048 bits or more, EC on P-256, P-384 or
// P-521 (named curves only), Ed25519 and Ed448; nothing else (DSA, other
// curves, explicit curve parameters). Digests of the request's signature:
// SHA-256, SHA-384, SHA-512 or SHA-3 of those sizes (for RSA-PSS, its hash
// parameter, SHA-1 when absent); Ed25519 and Ed448 sign without a separate
// digest.
#pragma once

#include <openssl/x509.h>

#include <string_view>

#include "base/result.h"

namespace quend::tls {

inline constexpr int min_rsa_bits = 2048;

// WeakCertificateKey or WeakRequestDigest when the request's key or the
// digest of its signature falls short. The signature itself is checked
// elsewhere; this only judges what was used.
Status checkRequestStrength(const X509_REQ* request, const EVP_PKEY* key);

// The rule an error of checkRequestStrength stands for, in words for the
// issuer's log; empty for any other error.
std::string_view requestStrengthRule(Error error);

} // namespace quend::tls

/*
 * Builds a TLS server context around a P-256 key and an X.509 certificate signed with that same
 * key, both generated anew by the call. The certificate's fields are filled in before signing,
 * because the signature covers them, and the pair is installed in the context last. Owning
 * pointers hold the OpenSSL objects, so a failed check, which throws, still frees them.
 */
#include "tls.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tally::sim {
namespace {

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("tls: ") + what + " failed");
}

}  // namespace

boost::asio::ssl::context MakeSelfSignedContext() {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");

    Owned<X509, X509_free> cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    // The field counts from zero, so 2 means X.509 v3.
    check(X509_set_version(cert.get(), 2) == 1, "certificate version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // With the top bit clear, the serial's DER integer needs no extra leading zero byte.
    serial[0] &= 0x7f;
    Owned<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
    check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())),
          "serial number");
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("tallyd-sim"), -1, -1,
                                     0) == 1,
          "subject name");
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer name");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    ctx.set_options(boost::asio::ssl::context::default_workarounds |
                    boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3);
    // The context takes its own references, so the local owners can release theirs on return.
    check(SSL_CTX_use_certificate(ctx.native_handle(), cert.get()) == 1, "certificate use");
    check(SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get()) == 1, "key use");
    return ctx;
}

}  // namespace tally::sim

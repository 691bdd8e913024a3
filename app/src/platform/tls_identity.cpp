/*
 * Keeps one key and self-signed certificate in a folder, and makes a fresh pair through libcrypto
 * when the kept one cannot be read or parsed. loadOrMake() drives the rest: it needs the private
 * folder first, then tries the two files through parse(), and otherwise calls makeIdentity() and
 * writes both. PEM bytes are what passes between libcrypto, the files and Qt's classes.
 */
#include "tls_identity.h"

#include "private_storage.h"

#include <QCryptographicHash>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace krova {

namespace {

// One deleter type with an overload per libcrypto object, so an early return in makeIdentity()
// frees the key, certificate and buffers made so far.
struct Free
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    void operator()(X509 *certificate) const { X509_free(certificate); }
    void operator()(BIO *bio) const { BIO_free(bio); }
};

QByteArray drain(BIO *bio)
{
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out while the BIO is
    // still alive.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(size));
}

// A new key and a certificate for it, both PEM; none when libcrypto fails.
std::optional<std::pair<QByteArray, QByteArray>> makeIdentity()
{
    std::unique_ptr<EVP_PKEY, Free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<X509, Free> certificate(X509_new());
    if (!key || !certificate)
        return std::nullopt;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return std::nullopt;
    serial[0] &= 0x7f; // a positive serial number
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet
        = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    // The value was written into the certificate's own serial field, so the number can go here on
    // success and failure alike.
    BN_free(number);
    // Version numbers count from zero: 2 means X.509 v3, which extensions such as the alternative
    // name need.
    if (!serialSet || X509_set_version(certificate.get(), 2) != 1)
        return std::nullopt;
    // From a day back (a clock that is behind) for twenty years: clients pin
    // it, so it has no reason to end sooner.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 20L * 365 * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char *>("krova-player"), -1, -1, 0);
    // Clients check the name against the subject's alternative names only.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    X509_EXTENSION *altName
        = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:krova-player");
    // X509_add_ext stores a copy, so the extension is freed below whatever the result.
    const bool named = altName && X509_add_ext(certificate.get(), altName, -1) == 1;
    X509_EXTENSION_free(altName);
    // The subject's name set as issuer makes it self-signed. Signing comes last because the
    // signature covers the fields set before it; X509_sign returns the signature's length, hence
    // the test against 0 and not 1.
    if (!named || X509_set_issuer_name(certificate.get(), name) != 1
        || X509_set_pubkey(certificate.get(), key.get()) != 1
        || X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return std::nullopt;
    std::unique_ptr<BIO, Free> keyPem(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, Free> certificatePem(BIO_new(BIO_s_mem()));
    if (!keyPem || !certificatePem
        || PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
            != 1
        || PEM_write_bio_X509(certificatePem.get(), certificate.get()) != 1)
        return std::nullopt;
    return std::make_pair(drain(keyPem.get()), drain(certificatePem.get()));
}

std::optional<TlsIdentity> parse(const QByteArray &keyPem, const QByteArray &certificatePem)
{
    TlsIdentity identity { QSslKey(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey),
        QSslCertificate(certificatePem, QSsl::Pem) };
    if (identity.key.isNull() || identity.certificate.isNull())
        return std::nullopt;
    return identity;
}

} // namespace

QString TlsIdentity::fingerprint() const
{
    // The 32 bytes give 64 digits and 31 colons, 95 characters in all.
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

std::optional<TlsIdentity> TlsIdentity::loadOrMake(const QString &folder, QString *problem)
{
    const QString keyPath = folder + '/' + keyFileName;
    const QString certificatePath = folder + '/' + certificateFileName;
    if (!makePrivateFolder(folder)) {
        *problem = QStringLiteral("the data folder is not a private folder");
        return std::nullopt;
    }
    const auto keyPem = readPrivateFile(keyPath);
    const auto certificatePem = readPrivateFile(certificatePath);
    // If either half is missing or does not parse, both are replaced: the new certificate has
    // another fingerprint, so a client that pinned the old one no longer matches.
    if (keyPem && certificatePem) {
        if (auto kept = parse(*keyPem, *certificatePem))
            return kept;
    }
    const auto made = makeIdentity();
    if (!made) {
        *problem = QStringLiteral("no TLS key could be made");
        return std::nullopt;
    }
    // The key first: a certificate never stands without its key.
    if (!replacePrivateFile(keyPath, made->first)
        || !replacePrivateFile(certificatePath, made->second)) {
        *problem = QStringLiteral("the TLS key could not be kept in the data folder");
        return std::nullopt;
    }
    return parse(made->first, made->second);
}

} // namespace krova

#include "trust_config.h"

#include <QDir>
#include <QFile>
#include <QSslError>
#include <algorithm>

namespace krova {

namespace {

int defaultPort(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") ? 443
        : url.scheme() == QLatin1String("http")   ? 80
                                                  : -1;
}

QByteArray systemRootsPem()
{
    // The distributions' bundles; elsewhere Qt knows where the roots are.
    for (const char *path : { "/etc/ssl/certs/ca-certificates.crt",
             "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem" }) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray pem = file.readAll();
            if (!pem.trimmed().isEmpty())
                return pem;
        }
    }
    QByteArray pem;
    for (const QSslCertificate &certificate : QSslConfiguration::systemCaCertificates())
        pem += certificate.toPem();
    return pem;
}

} // namespace

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.isValid() && b.isValid() && a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

TrustConfig::TrustConfig(QString serviceOrigin, QList<QSslCertificate> extraCaCertificates)
    : origin(std::move(serviceOrigin))
    , extraCas(std::move(extraCaCertificates))
    , tlsConfiguration(QSslConfiguration::defaultConfiguration())
    , bundle(std::make_shared<Bundle>())
{
    extraCas.removeIf([](const QSslCertificate &certificate) { return certificate.isNull(); });
    if (!extraCas.isEmpty())
        tlsConfiguration.addCaCertificates(extraCas);
}

TrustConfig TrustConfig::fromPem(QString serviceOrigin, const QByteArray &extraCaPem)
{
    return TrustConfig(std::move(serviceOrigin), QSslCertificate::fromData(extraCaPem, QSsl::Pem));
}

bool TrustConfig::isServiceOrigin(const QUrl &url) const
{
    return sameOrigin(url, QUrl(origin));
}

// The file is read at every connection, so it stays for the life of the
// configuration and goes with it. It holds public certificates only.
QString TrustConfig::caBundleFile() const
{
    if (extraCas.isEmpty())
        return {};
    if (!bundle->file.isEmpty())
        return bundle->file;
    if (!bundle->dir)
        bundle->dir = std::make_unique<QTemporaryDir>(
            QDir::tempPath() + QStringLiteral("/krova-ca-XXXXXX"));
    if (!bundle->dir->isValid())
        return {};
    QByteArray pem = systemRootsPem() + '\n';
    for (const QSslCertificate &certificate : extraCas)
        pem += certificate.toPem();
    const QString path = bundle->dir->filePath(QStringLiteral("ca.pem"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(pem) != pem.size() || !file.flush()) {
        file.close();
        QFile::remove(path);
        return {};
    }
    file.close();
    bundle->file = path;
    return path;
}

bool TrustConfig::chainEndsInExtraCa(QList<QSslCertificate> chain, const QString &host) const
{
    // A server may send the root along; it is put back below, once.
    while (chain.size() > 1 && extraCas.contains(chain.last()))
        chain.removeLast();
    if (chain.isEmpty() || host.isEmpty() || extraCas.contains(chain.first()))
        return false;
    for (const QSslCertificate &ca : extraCas) {
        QList<QSslCertificate> path = chain;
        path.append(ca);
        // Verified against the system roots with `ca` as an untrusted last link:
        // a path that really ends in `ca` fails with exactly one complaint, that
        // the chain ends in a self-signed certificate that is not trusted, and
        // names `ca` itself. A bad signature, date, CA constraint or host name,
        // or a path that ends anywhere else, adds or changes complaints.
        const QList<QSslError> errors = QSslCertificate::verify(path, host);
        const bool endsInCa = !errors.isEmpty()
            && std::all_of(errors.begin(), errors.end(), [&ca](const QSslError &error) {
                   return error.error() == QSslError::SelfSignedCertificateInChain
                       && error.certificate() == ca;
               });
        if (endsInCa)
            return true;
    }
    return false;
}

} // namespace krova

#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

namespace krova {

// Whom the player trusts: the screen service's origin, and the CA certificates
// trusted besides the system's roots. The one source for Qt Network, libmpv's
// CA file and the web view's certificate check. Made once by the composition
// root; UI thread.
class TrustConfig
{
public:
    TrustConfig(QString serviceOrigin, QList<QSslCertificate> extraCaCertificates);
    // Only whole certificates of `extraCaPem` count, whatever else it holds.
    [[nodiscard]] static TrustConfig fromPem(QString serviceOrigin, const QByteArray &extraCaPem);

    [[nodiscard]] const QString &serviceOrigin() const { return origin; }
    [[nodiscard]] const QList<QSslCertificate> &extraCaCertificates() const { return extraCas; }
    // The system roots plus the extra certificates.
    [[nodiscard]] const QSslConfiguration &tls() const { return tlsConfiguration; }
    // True when `url` has the service's scheme, host and port.
    [[nodiscard]] bool isServiceOrigin(const QUrl &url) const;

    // For components that trust either one CA file or the system roots, never
    // both (ffmpeg): a file holding both, owner-only in a private folder for
    // as long as this configuration or a copy of it lives. Empty when nothing is extra or it could
    // not be written; the system roots alone are then trusted.
    [[nodiscard]] QString caBundleFile() const;

    // For components that verify certificates themselves (the web engine): true
    // when `chain`, presented for `host`, really ends in one of the extra CA
    // certificates, checked by signature against the key, not by name.
    [[nodiscard]] bool chainEndsInExtraCa(QList<QSslCertificate> chain, const QString &host) const;

private:
    QString origin;
    QList<QSslCertificate> extraCas;
    QSslConfiguration tlsConfiguration;
    struct Bundle
    {
        std::unique_ptr<QTemporaryDir> dir;
        QString file;
    };
    // Shared by the copies, and written on first use.
    std::shared_ptr<Bundle> bundle;
};

// True when both addresses have the same scheme, host and port.
[[nodiscard]] bool sameOrigin(const QUrl &a, const QUrl &b);

} // namespace krova

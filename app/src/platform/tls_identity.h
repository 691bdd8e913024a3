#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <optional>

namespace krova {

// The status endpoint's own key and self-signed certificate, made once (an
// ECDSA P-256 key through libcrypto, since Qt makes no keys) and kept as two
// private files in the player's data folder, so that a client that pinned
// the certificate's fingerprint keeps trusting it across restarts.
struct TlsIdentity
{
    static inline const QString keyFileName = QStringLiteral("status-tls.key");
    static inline const QString certificateFileName = QStringLiteral("status-tls.crt");

    QSslKey key;
    QSslCertificate certificate;

    // The certificate's SHA-256, as AA:BB:... .
    [[nodiscard]] QString fingerprint() const;

    // The identity kept in `folder`, made there first when it is not (or is
    // not usable). None, with `problem` set, when no identity can be had.
    [[nodiscard]] static std::optional<TlsIdentity> loadOrMake(
        const QString &folder, QString *problem);
};

} // namespace krova

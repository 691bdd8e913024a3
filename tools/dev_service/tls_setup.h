#pragma once

#include <QSslConfiguration>
#include <QString>

namespace krova::devsvc {

// The development CA and the loopback server certificate in one folder:
// ca.pem, ca.key, server.pem, server.key. Missing, expired or mismatched
// files are made with the openssl tool; a usable CA is always kept, so that
// players built against ca.pem keep trusting a remade server certificate.
// Several services may share the folder; a lock file serialises the checks.
class TlsSetup
{
public:
    explicit TlsSetup(QString directory);

    // Creates or repairs the files. On failure, errorString() says why.
    bool ensureFiles();
    // Server certificate, its key and the CA as the chain to present.
    [[nodiscard]] bool loadServerConfiguration(QSslConfiguration *configuration);
    [[nodiscard]] QString errorString() const { return error; }

private:
    bool caUsable();
    bool serverUsable();
    bool makeCa();
    bool makeServer();
    bool openssl(const QStringList &arguments, const QString &workingDirectory,
        QByteArray *output = nullptr);
    bool installFile(const QString &from, const QString &name, bool secret);
    QString path(const QString &name) const;

    QString directory;
    QString error;
};

} // namespace krova::devsvc

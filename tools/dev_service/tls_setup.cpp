/*
 * Checks the certificate files in the folder and makes again those that fail, then turns the
 * server pair into a TLS configuration. ensureFiles() must succeed before
 * loadServerConfiguration() is called. It deals with the CA first, because the server certificate
 * is verified against it and signed by it. New files are made in a temporary folder and renamed
 * into place, with the key ahead of its certificate. A run that stops between the two leaves a
 * pair that does not match, which the next check detects.
 */
#include "tls_setup.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/stat.h>

namespace krova::devsvc {

namespace {

constexpr int opensslTimeoutMs = 60'000;
// Serves both as the longest wait for the lock and as the age at which a lock file counts as left
// behind.
constexpr int lockWaitMs = 60'000;
// Renew a day before expiry rather than serve a certificate that dies mid-run.
constexpr qint64 minRemainingSecs = 24 * 3600;

constexpr QFileDevice::Permissions secretPermissions
    = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions publicPermissions
    = secretPermissions | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Gives two digits per byte, so 4 bytes make 8 characters.
QString randomHex(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(data.begin(), data.end());
    return QString::fromLatin1(data.toHex());
}

// A certificate with 23 hours left is refused, one with 25 hours left is accepted. A null
// certificate or one whose start date is still ahead is refused too.
bool stillValid(const QSslCertificate &certificate)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return !certificate.isNull() && certificate.effectiveDate() <= now
        && certificate.expiryDate() > now.addSecs(minRemainingSecs);
}

} // namespace

TlsSetup::TlsSetup(QString directory)
    : directory(std::move(directory))
{ }

QString TlsSetup::path(const QString &name) const
{
    // Absolute, because makeServer() runs openssl inside the work folder while naming the CA files
    // in this one.
    return QDir(directory).absoluteFilePath(name);
}

bool TlsSetup::ensureFiles()
{
    if (!QDir().mkpath(directory)) {
        error = QStringLiteral("cannot create %1").arg(directory);
        return false;
    }
    // Held until this function returns, so a second service waits and then finds the finished
    // files instead of making its own.
    QLockFile lock(path(QStringLiteral(".lock")));
    lock.setStaleLockTime(lockWaitMs);
    if (!lock.tryLock(lockWaitMs)) {
        error = QStringLiteral("cannot lock %1").arg(directory);
        return false;
    }
    // makeCa() also removes server.pem, so a new CA makes the server check below fail and a
    // matching server certificate follows.
    if (!caUsable()) {
        if (!makeCa())
            return false;
    }
    if (!serverUsable()) {
        if (!makeServer())
            return false;
    }
    // Repair modes of keys that were copied in by hand.
    QFile::setPermissions(path(QStringLiteral("ca.key")), secretPermissions);
    QFile::setPermissions(path(QStringLiteral("server.key")), secretPermissions);
    return true;
}

// A false result leads to a new CA, not to an error. A failed openssl call here may still leave
// text in error, so errorString() has meaning only after a function has returned false.
bool TlsSetup::caUsable()
{
    const auto certificates = QSslCertificate::fromPath(path(QStringLiteral("ca.pem")));
    // A missing file gives an empty list, and a bundle of several certificates is refused as well.
    if (certificates.size() != 1 || !stillValid(certificates.first())
        || !QFile::exists(path(QStringLiteral("ca.key"))))
        return false;
    QByteArray fromCert;
    QByteArray fromKey;
    // Both commands print the public key in the same PEM form, so equal bytes mean that the key
    // belongs to the certificate.
    return openssl({ "x509", "-in", "ca.pem", "-noout", "-pubkey" }, directory, &fromCert)
        && openssl({ "pkey", "-in", "ca.key", "-pubout" }, directory, &fromKey)
        && fromCert == fromKey;
}

bool TlsSetup::serverUsable()
{
    const auto certificates = QSslCertificate::fromPath(path(QStringLiteral("server.pem")));
    if (certificates.size() != 1 || !stillValid(certificates.first())
        || !QFile::exists(path(QStringLiteral("server.key"))))
        return false;
    const auto names = certificates.first().subjectAlternativeNames();
    // Both names must be present, and makeServer() has to write them. If the two drifted apart,
    // the certificate would be remade on every start.
    if (!names.values(QSsl::DnsEntry).contains(QStringLiteral("localhost"))
        || !names.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")))
        return false;
    QByteArray fromCert;
    QByteArray fromKey;
    // Catches a server certificate left from another CA, for instance after ca.pem was replaced by
    // hand. Dates and key alone would not show that.
    return openssl({ "verify", "-CAfile", "ca.pem", "server.pem" }, directory)
        && openssl({ "x509", "-in", "server.pem", "-noout", "-pubkey" }, directory, &fromCert)
        && openssl({ "pkey", "-in", "server.key", "-pubout" }, directory, &fromKey)
        && fromCert == fromKey;
}

bool TlsSetup::makeCa()
{
    // Placed inside the target folder so that the later rename stays on one file system. The
    // folder and anything left in it are deleted on return.
    QTemporaryDir work(path(QStringLiteral(".work-XXXXXX")));
    if (!work.isValid()) {
        error = QStringLiteral("cannot create a work folder in %1").arg(directory);
        return false;
    }
    // The random suffix gives a remade CA its own subject, so it can be told from an earlier one
    // in a trust store.
    const QString subject = QStringLiteral("/CN=Krova Development CA %1").arg(randomHex(4));
    // The key is written without a passphrase because nobody is there to type one. With pathlen:0
    // this CA can sign server certificates but no further CAs.
    const bool made
        = openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650", "-sha256",
                      "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign" },
            work.path());
    // The old server certificate was signed by a CA that is gone.
    QFile::remove(path(QStringLiteral("server.pem")));
    // The && chain stops at the first failure, so ca.pem is not replaced unless its key is already
    // in place.
    return made
        && installFile(work.filePath(QStringLiteral("ca.key")), QStringLiteral("ca.key"), true)
        && installFile(work.filePath(QStringLiteral("ca.pem")), QStringLiteral("ca.pem"), false);
}

// Makes a new key and a signing request, then signs the request with the CA. The serial is the
// digit 1 followed by 30 random hex digits, which keeps it positive and not zero, and well below
// the 20-byte limit for serials.
bool TlsSetup::makeServer()
{
    QTemporaryDir work(path(QStringLiteral(".work-XXXXXX")));
    if (!work.isValid()) {
        error = QStringLiteral("cannot create a work folder in %1").arg(directory);
        return false;
    }
    QFile extensions(work.filePath(QStringLiteral("server.ext")));
    // The extensions go in a file that is passed at signing, because the request carries none of
    // them.
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("basicConstraints=critical,CA:FALSE\n"
                            "keyUsage=critical,digitalSignature\n"
                            "extendedKeyUsage=serverAuth\n"
                            "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                            "subjectKeyIdentifier=hash\n"
                            "authorityKeyIdentifier=keyid\n")
            < 0) {
        error = QStringLiteral("cannot write %1").arg(extensions.fileName());
        return false;
    }
    // Flushes the buffered text to disk before openssl reads the file.
    extensions.close();
    // Browsers refuse server certificates valid for more than 398 days.
    const bool made = openssl({ "req", "-new", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
                                  "-out", "server.csr", "-subj", "/CN=localhost" },
                          work.path())
        && openssl(
            { "x509", "-req", "-in", "server.csr", "-CA", path(QStringLiteral("ca.pem")), "-CAkey",
                path(QStringLiteral("ca.key")), "-set_serial", "0x1" + randomHex(15), "-days",
                "397", "-sha256", "-extfile", "server.ext", "-out", "server.pem" },
            work.path());
    return made
        && installFile(
            work.filePath(QStringLiteral("server.key")), QStringLiteral("server.key"), true)
        && installFile(
            work.filePath(QStringLiteral("server.pem")), QStringLiteral("server.pem"), false);
}

// Runs without a shell, so arguments need no quoting. The list must not be empty, since its first
// entry names the command in error texts.
bool TlsSetup::openssl(
    const QStringList &arguments, const QString &workingDirectory, QByteArray *output)
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    // Runs in the child alone. Key files are thus created without access for others, and the
    // service's own umask stays as it was.
    process.setChildProcessModifier([] { ::umask(077); });
    process.start(QStringLiteral("openssl"), arguments);
    // False means a timeout or a program that could not be started. The error text is taken before
    // kill(), which would change it, and the second wait collects the ended process.
    if (!process.waitForFinished(opensslTimeoutMs)) {
        error = QStringLiteral("openssl %1: %2").arg(arguments.first(), process.errorString());
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = QStringLiteral("openssl %1 failed: %2")
                    .arg(arguments.first(), QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

bool TlsSetup::installFile(const QString &from, const QString &name, bool secret)
{
    const QString to = path(name);
    // The mode is set before the rename, so the file does not appear under its final name with the
    // wrong one. std::rename replaces an existing file in one step, whereas QFile::rename would
    // refuse.
    if (!QFile::setPermissions(from, secret ? secretPermissions : publicPermissions)
        || std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData())
            != 0) {
        error = QStringLiteral("cannot install %1").arg(to);
        return false;
    }
    return true;
}

// The caller's configuration is written on success and left untouched on failure.
bool TlsSetup::loadServerConfiguration(QSslConfiguration *configuration)
{
    const auto certificates = QSslCertificate::fromPath(path(QStringLiteral("server.pem")));
    QFile keyFile(path(QStringLiteral("server.key")));
    if (certificates.size() != 1 || !keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the server certificate in %1").arg(directory);
        return false;
    }
    const QByteArray pem = keyFile.readAll();
    // QSslKey has to be told the algorithm. makeServer() creates EC keys, and RSA is tried next
    // for a pair that was copied in.
    QSslKey key(pem, QSsl::Ec);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Rsa);
    if (key.isNull()) {
        error = QStringLiteral("cannot read %1").arg(keyFile.fileName());
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificates.first());
    tls.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    *configuration = tls;
    return true;
}

} // namespace krova::devsvc

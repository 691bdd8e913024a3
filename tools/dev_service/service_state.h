#pragma once

#include "json_util.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

namespace krova::devsvc {

// What the service remembers between runs, kept in DATA/state.json (owner-only):
// the paired screens, the current pairing code and the program revision
// counter. Device tokens are stored only as SHA-256 digests, so the file does
// not hand out working credentials. Also owns DATA/admin.token, a fresh secret
// for the control API on every start.
class ServiceState : public QObject
{
    Q_OBJECT

public:
    struct Screen
    {
        QByteArray tokenDigest; // hex SHA-256 of the token
        QString screenId;
        QString name;
        QString issuedAt;
        bool revoked = false;
    };
    struct Pairing
    {
        QByteArray token;
        QString screenId;
        QString name;
    };

    explicit ServiceState(QString dataDirectory, QObject *parent = nullptr);

    // Reads the saved state (a damaged file is kept aside and a fresh state
    // begins) and writes a new admin token.
    bool load(QString *error);

    [[nodiscard]] QString pairingCode() const { return code; }
    void setPairingCode(const QString &newCode);
    // Exchanges the current code for a new device token; the code is then
    // used up and replaced. nullopt when the code is not the current one.
    std::optional<Pairing> pair(const QString &offeredCode);

    // The screen a valid (issued, not revoked) token belongs to.
    [[nodiscard]] std::optional<QString> screenIdForToken(const QByteArray &token) const;
    // Returns how many tokens were newly revoked; -1 when the token is unknown.
    int revoke(const QByteArray &token);
    int revokeAll();
    [[nodiscard]] Json screensJson() const;

    [[nodiscard]] QByteArray adminToken() const { return admin; }

    // Revision for program content with this digest: unchanged while the
    // content is, one higher after every change.
    qint64 programRevision(const QByteArray &contentDigest);

    // Out of hours: until the given time the program served is empty and names
    // it as its next wake time; none switches back at once. Not kept across runs.
    void setOutOfHoursUntil(std::optional<QDateTime> until);
    // The wake time while it is still ahead; none otherwise.
    [[nodiscard]] std::optional<QDateTime> outOfHoursUntil() const;

signals:
    void pairingCodeChanged(const QString &code);

private:
    void save();
    Screen *findScreen(const QByteArray &token);
    [[nodiscard]] QString statePath() const;

    QString directory;
    QString code;
    QList<Screen> screens;
    QHash<QByteArray, qsizetype> screenByDigest;
    QByteArray programDigest;
    qint64 revision = 0;
    std::optional<QDateTime> outOfHours;
    QByteArray admin;
};

// Random helpers with the system CSPRNG.
QByteArray randomToken(int bytes);
QString randomPairingCode();
QByteArray sha256Hex(const QByteArray &data);
// Comparison whose time does not depend on where the inputs differ.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

} // namespace krova::devsvc

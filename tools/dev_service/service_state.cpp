/*
 * Keeps the service's state in memory and writes it whole to disk after each change that has to
 * outlast a restart. load() runs first: it fills the screen list and the digest index, makes sure
 * there is a pairing code and creates the admin token. pair() then turns a code into a token, and
 * later lookups hash the token they are given and go through the index to a position in the list.
 * Those positions stay right because screens are appended and marked revoked, not removed or
 * reordered.
 */
#include "service_state.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <cstdio>

namespace krova::devsvc {

namespace {

// No 0/O, 1/I/L: codes are read off a screen and typed by hand.
constexpr char codeAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr int codeLength = 6;
constexpr int tokenBytes = 32;

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves the
// previous content in place. False can also mean that the data was written but its mode could not
// be set.
bool writeOwnerOnly(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return false;
    return QFile::setPermissions(path, ownerOnly);
}

// A missing key and a value of another type both give an empty string, which load() treats as
// absent.
QString jsonString(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

} // namespace

// Base64 makes the text longer than the byte count: 32 bytes give 43 characters, 9 bytes give 12.
QByteArray randomToken(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(data.begin(), data.end());
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString randomPairingCode()
{
    // Leaves out the terminating NUL. The alphabet has 31 characters, so bounded() picks an index
    // from 0 to 30.
    constexpr int alphabetSize = sizeof(codeAlphabet) - 1;
    QString result;
    for (int i = 0; i < codeLength; ++i)
        result += QLatin1Char(codeAlphabet[QRandomGenerator::system()->bounded(alphabetSize)]);
    return result;
}

QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Differing bits are gathered over the full length instead of stopping at the first mismatch.
// Different lengths return early, so the time can reveal the length.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

ServiceState::ServiceState(QString dataDirectory, QObject *parent)
    : QObject(parent)
    , directory(std::move(dataDirectory))
{ }

QString ServiceState::statePath() const
{
    return QDir(directory).absoluteFilePath(QStringLiteral("state.json"));
}

bool ServiceState::load(QString *error)
{
    QFile file(statePath());
    if (file.exists()) {
        std::optional<Json> saved;
        if (file.open(QIODevice::ReadOnly))
            saved = parseJson(file.readAll());
        file.close();
        // A file that cannot be opened leaves saved empty and is handled like a damaged one.
        if (!saved || !saved->is_object()) {
            const QString aside = statePath() + QStringLiteral(".damaged-")
                + QString::number(QDateTime::currentMSecsSinceEpoch());
            // Has to happen before the save() below, which would replace the damaged file. The
            // time in the name keeps earlier copies apart.
            QFile::rename(statePath(), aside);
            std::fprintf(stderr, "state.json was unreadable; kept as %s, starting afresh\n",
                qPrintable(aside));
        } else {
            code = jsonString(*saved, "pairingCode");
            if (const auto list = saved->find("screens");
                list != saved->end() && list->is_array()) {
                for (const Json &entry : *list) {
                    if (!entry.is_object())
                        continue;
                    Screen screen;
                    screen.tokenDigest = jsonString(entry, "tokenSha256").toLatin1();
                    screen.screenId = jsonString(entry, "screenId");
                    screen.name = jsonString(entry, "name");
                    screen.issuedAt = jsonString(entry, "issuedAt");
                    const auto revoked = entry.find("revoked");
                    screen.revoked
                        = revoked != entry.end() && revoked->is_boolean() && revoked->get<bool>();
                    // Without a digest no token could match the entry. For duplicates the first
                    // entry wins.
                    if (screen.tokenDigest.isEmpty() || screenByDigest.contains(screen.tokenDigest))
                        continue;
                    // The size before the append is the index the new screen gets, so these two
                    // lines must keep their order.
                    screenByDigest.insert(screen.tokenDigest, screens.size());
                    screens.append(screen);
                }
            }
            if (const auto program = saved->find("program");
                program != saved->end() && program->is_object()) {
                programDigest = jsonString(*program, "sha256").toLatin1();
                const auto stored = program->find("revision");
                revision = stored != program->end() && stored->is_number_integer()
                    ? stored->get<qint64>()
                    : 0;
            }
        }
    }
    // Covers the first run, a damaged file and a saved state without a code.
    if (code.isEmpty())
        code = randomPairingCode();
    save();

    admin = randomToken(tokenBytes);
    const QString adminPath = QDir(directory).absoluteFilePath(QStringLiteral("admin.token"));
    // Failing here fails the load, whereas a failed save() above is merely reported on stderr.
    if (!writeOwnerOnly(adminPath, admin)) {
        *error = QStringLiteral("cannot write %1").arg(adminPath);
        return false;
    }
    return true;
}

void ServiceState::save()
{
    // An explicit array, because a default Json value would be written as null when there are no
    // screens.
    Json list = Json::array();
    for (const Screen &screen : std::as_const(screens)) {
        list.push_back({ { "tokenSha256", screen.tokenDigest.toStdString() },
            { "screenId", screen.screenId.toStdString() }, { "name", screen.name.toStdString() },
            { "issuedAt", screen.issuedAt.toStdString() }, { "revoked", screen.revoked } });
    }
    const Json state = { { "pairingCode", code.toStdString() }, { "screens", list },
        { "program", { { "sha256", programDigest.toStdString() }, { "revision", revision } } } };
    // Memory stays authoritative; a failed write costs only persistence.
    if (!writeOwnerOnly(statePath(), toJsonBytes(state) + '\n'))
        std::fprintf(stderr, "could not save %s\n", qPrintable(statePath()));
}

// Takes the text as it is, without checking length or alphabet. With an empty code, pair() refuses
// every offer until another code is set.
void ServiceState::setPairingCode(const QString &newCode)
{
    code = newCode;
    save();
    emit pairingCodeChanged(code);
}

std::optional<ServiceState::Pairing> ServiceState::pair(const QString &offeredCode)
{
    // The match is exact, including case. The empty check matters while the current code is itself
    // empty, as it is before load().
    if (offeredCode.isEmpty() || offeredCode != code)
        return std::nullopt;
    Pairing pairing;
    pairing.token = randomToken(tokenBytes);
    pairing.screenId = QStringLiteral("scr_") + QString::fromLatin1(randomToken(9));
    // Revoked screens stay in the list and count too: with two stored, the next is "Screen 3" even
    // if one was revoked.
    pairing.name = QStringLiteral("Screen %1").arg(screens.size() + 1);

    Screen screen;
    // The plain token leaves through the returned Pairing and is not kept here, so a lost one
    // cannot be looked up again.
    screen.tokenDigest = sha256Hex(pairing.token);
    screen.screenId = pairing.screenId;
    screen.name = pairing.name;
    screen.issuedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    screenByDigest.insert(screen.tokenDigest, screens.size());
    screens.append(screen);

    // Replaced before save(), so the new screen and the new code reach the disk in one write.
    // Otherwise a restart could bring the used code back.
    code = randomPairingCode();
    save();
    emit pairingCodeChanged(code);
    return pairing;
}

// Finds revoked screens as well. The pointer goes into the list, so it must not be kept across an
// append.
ServiceState::Screen *ServiceState::findScreen(const QByteArray &token)
{
    const auto it = screenByDigest.constFind(sha256Hex(token));
    return it == screenByDigest.constEnd() ? nullptr : &screens[*it];
}

std::optional<QString> ServiceState::screenIdForToken(const QByteArray &token) const
{
    // Unknown and revoked tokens give the same result, so callers cannot tell them apart here.
    const auto it = screenByDigest.constFind(sha256Hex(token));
    if (it == screenByDigest.constEnd() || screens.at(*it).revoked)
        return std::nullopt;
    return screens.at(*it).screenId;
}

int ServiceState::revoke(const QByteArray &token)
{
    Screen *screen = findScreen(token);
    if (!screen)
        return -1;
    // Revoking twice is harmless: the first call returns 1, the second 0 without writing the file.
    if (screen->revoked)
        return 0;
    screen->revoked = true;
    save();
    return 1;
}

int ServiceState::revokeAll()
{
    int count = 0;
    for (Screen &screen : screens) {
        if (!screen.revoked) {
            screen.revoked = true;
            ++count;
        }
    }
    // One write covers the whole batch. With three screens of which one is already revoked, this
    // returns 2.
    if (count > 0)
        save();
    return count;
}

// The token digests are left out of the listing.
Json ServiceState::screensJson() const
{
    Json list = Json::array();
    for (const Screen &screen : screens) {
        list.push_back(
            { { "screenId", screen.screenId.toStdString() }, { "name", screen.name.toStdString() },
                { "issuedAt", screen.issuedAt.toStdString() }, { "revoked", screen.revoked } });
    }
    return list;
}

qint64 ServiceState::programRevision(const QByteArray &contentDigest)
{
    // Compares with the latest digest alone, not with older ones. From revision 0, contents A, A,
    // B, A give 1, 1, 2, 3.
    if (contentDigest != programDigest) {
        programDigest = contentDigest;
        ++revision;
        save();
    }
    return revision;
}

void ServiceState::setOutOfHoursUntil(std::optional<QDateTime> until)
{
    outOfHours = std::move(until);
}

std::optional<QDateTime> ServiceState::outOfHoursUntil() const
{
    // A time that has passed is ignored rather than cleared, and one equal to the present moment
    // counts as passed.
    if (!outOfHours || *outOfHours <= QDateTime::currentDateTimeUtc())
        return std::nullopt;
    return outOfHours;
}

} // namespace krova::devsvc

/*
 * Checks how the device token, screen name and reboot token are kept, through KrovaApi and the
 * stores beneath it. Tests on a real SettingsStore write a file, look at its permissions and read
 * values back through a new store object; tests on a FakeStore inject failures. KrovaApi holds the
 * token in memory and touches the store in loadToken(), saveToken() and clearToken(), so a new
 * object is unpaired until loadToken() has run.
 */
#include "api.h"
#include "errors.h"
#include "http_client.h"
#include "key_value_store.h"
#include "reboot_token_store.h"
#include "support/api_test_access.h"
#include "support/config_home.h"
#include "support/fake_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace krova;
using krova::test::FakeStore;
using krova::test::settingsFolder;

namespace {

const QString organization = QStringLiteral("krova");
const QString application = QStringLiteral("krova_player");
// The token's life does not depend on whom the client trusts.
const TrustConfig trust(QStringLiteral("https://service.invalid"), {});

// Permission bits of a file or folder, or -1 if it cannot be examined, which equals no expected
// mode and so fails the comparison.
int mode(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type: a regular file's 0100600 becomes 0600.
    return int(info.st_mode & 07777);
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

    HttpClient http { trust.tls() };

private slots:
    // Runs before each test. With the folder gone and a umask of 022, a plainly created file would
    // get 0644 and a folder 0755, so the 0600 and 0700 expected below must be set by the store
    // itself.
    void init()
    {
        QDir(settingsFolder()).removeRecursively();
        ::umask(022);
    }

    void emptyStoreHoldsNoToken()
    {
        SettingsStore store(organization, application);
        KrovaApi api(&store, trust, http);
        api.loadToken();
        QCOMPARE(KrovaApiTestAccess::deviceToken(api), std::nullopt);
        QVERIFY(!api.isPaired());
    }

    void storedEmptyTokenIsKeptButNotPaired()
    {
        {
            // The inner scope destroys this store before another one reads the value.
            SettingsStore store(organization, application);
            store.setText(KrovaApi::deviceTokenKey, QString());
        }
        SettingsStore store(organization, application);
        KrovaApi api(&store, trust, http);
        api.loadToken();
        // A stored token without text is loaded as a present value, not as std::nullopt, but
        // isPaired() still says no.
        QCOMPARE(KrovaApiTestAccess::deviceToken(api), std::optional<QString>(QString()));
        QVERIFY(!api.isPaired());
    }

    void savedTokenSurvivesRestart()
    {
        {
            SettingsStore store(organization, application);
            KrovaApi api(&store, trust, http);
            KrovaApiTestAccess::saveToken(api, QStringLiteral("tok-123"));
            QVERIFY(api.isPaired());
        }
        SettingsStore store(organization, application);
        KrovaApi api(&store, trust, http);
        // Constructing the API does not read the store; the pairing shows after loadToken().
        QVERIFY(!api.isPaired());
        api.loadToken();
        QCOMPARE(KrovaApiTestAccess::deviceToken(api), std::optional<QString>("tok-123"));
        QVERIFY(api.isPaired());
    }

    void credentialFileIsOwnerOnly()
    {
        SettingsStore store(organization, application);
        KrovaApi api(&store, trust, http);
        KrovaApiTestAccess::saveToken(api, QStringLiteral("secret"));
        QCOMPARE(mode(settingsFolder()), 0700);
        QCOMPARE(mode(store.fileName()), 0600);
        QVERIFY(store.fileName().startsWith(settingsFolder() + "/krova_player."));

        // Later rewrites keep it that way.
        store.setText(KrovaApi::screenNameKey, QStringLiteral("Lobby"));
        // Both the text and the number path rewrite the file, so both could loosen its mode.
        store.setNumber(RebootTokenStore::key, 4);
        QCOMPARE(mode(store.fileName()), 0600);
    }

    void existingLooseFileIsTightenedBeforeWriting()
    {
        QVERIFY(QDir().mkpath(settingsFolder()));
        QFile file(settingsFolder() + "/krova_player.conf");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Set explicitly, so that the loose starting modes do not depend on how the file and
        // folder were created.
        QVERIFY(::chmod(QFile::encodeName(file.fileName()).constData(), 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(settingsFolder()).constData(), 0755) == 0);

        SettingsStore store(organization, application);
        store.setText(KrovaApi::deviceTokenKey, QStringLiteral("secret"));
        QCOMPARE(mode(settingsFolder()), 0700);
        QCOMPARE(mode(file.fileName()), 0600);
    }

    // The credential is never written through a link in the folder's place.
    void settingsFolderThatIsALinkIsRefused()
    {
        QTemporaryDir elsewhere;
        // QTemporaryDir creates its folder as 0700. Widening it to 0755 makes it visible below if
        // the store tightened the permissions through the link.
        QVERIFY(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755) == 0);
        // The link can take this name because init() has removed the folder.
        QVERIFY(QFile::link(elsewhere.path(), settingsFolder()));
        SettingsStore store(organization, application);
        QVERIFY_THROWS_EXCEPTION(
            StoreError, store.setText(KrovaApi::deviceTokenKey, QStringLiteral("secret")));
        QVERIFY(QDir(elsewhere.path()).isEmpty());
        QCOMPARE(mode(elsewhere.path()), 0755);
        // Removes the link itself, not the folder it points to.
        QFile::remove(settingsFolder());
    }

    void valuesReadBackWithTheirType()
    {
        {
            SettingsStore store(organization, application);
            // Text and number are written with the same digits, so a store that guessed the type
            // from the content would fail one of the two checks.
            store.setText(KrovaApi::screenNameKey, QStringLiteral("12.5"));
            store.setNumber(RebootTokenStore::key, 12.5);
        }
        SettingsStore store(organization, application);
        QCOMPARE(store.text(KrovaApi::screenNameKey), std::optional<QString>("12.5"));
        QCOMPARE(store.number(RebootTokenStore::key), std::optional<double>(12.5));
        QCOMPARE(store.number(QStringLiteral("krova.absent")), std::nullopt);
        QCOMPARE(store.text(QStringLiteral("krova.absent")), std::nullopt);
    }

    // Unpairing removes the token and the screen name but not the reboot token. Without it the
    // next reboot token would count as the first one and be recorded without a reboot.
    void clearTokenKeepsRebootToken()
    {
        SettingsStore store(organization, application);
        KrovaApi api(&store, trust, http);
        KrovaApiTestAccess::saveToken(api, QStringLiteral("tok"));
        store.setText(KrovaApi::screenNameKey, QStringLiteral("Lobby"));
        store.setNumber(RebootTokenStore::key, 7);

        api.clearToken();
        QVERIFY(!api.isPaired());

        // Opened while the first store is still alive, so the removals must be visible without
        // that one being closed.
        SettingsStore reopened(organization, application);
        QCOMPARE(reopened.text(KrovaApi::deviceTokenKey), std::nullopt);
        QCOMPARE(reopened.text(KrovaApi::screenNameKey), std::nullopt);
        QCOMPARE(reopened.number(RebootTokenStore::key), std::optional<double>(7));
    }

    // Clearing what is not there must not throw, nor leave a settings file behind.
    void clearTokenOnEmptyStore()
    {
        SettingsStore store(organization, application);
        KrovaApi api(&store, trust, http);
        api.clearToken();
        QVERIFY(!api.isPaired());
        QVERIFY(!QFileInfo::exists(settingsFolder() + "/krova_player.conf"));
    }

    // The change in memory comes first, so a failing store leaves memory changed.
    void memoryChangesBeforeTheStore()
    {
        FakeStore store;
        store.failingKeys << KrovaApi::deviceTokenKey;
        KrovaApi api(&store, trust, http);

        // After this failure memory and store disagree: the API is paired, while the store holds
        // no token. A restart would come up unpaired.
        QVERIFY_THROWS_EXCEPTION(StoreError, KrovaApiTestAccess::saveToken(api, "new"));
        QVERIFY(api.isPaired());
        QVERIFY(!store.values.contains(KrovaApi::deviceTokenKey));

        QVERIFY_THROWS_EXCEPTION(StoreError, api.clearToken());
        QVERIFY(!api.isPaired());
    }

    // The token has to be removed before the screen name: when its removal throws, the name is not
    // reached and stays.
    void failedTokenRemovalKeepsScreenName()
    {
        FakeStore store;
        store.values.insert(KrovaApi::deviceTokenKey, QStringLiteral("tok"));
        store.values.insert(KrovaApi::screenNameKey, QStringLiteral("Lobby"));
        store.failingKeys << KrovaApi::deviceTokenKey;
        KrovaApi api(&store, trust, http);
        api.loadToken();

        QVERIFY_THROWS_EXCEPTION(StoreError, api.clearToken());
        QCOMPARE(store.values.value(KrovaApi::screenNameKey), QVariant("Lobby"));
    }

    void storeFailuresReachTheCaller()
    {
        FakeStore store;
        store.failOpen = true;
        KrovaApi api(&store, trust, http);
        QVERIFY_THROWS_EXCEPTION(StoreError, api.loadToken());

        // A null store is accepted by the constructor; the StoreError comes on first use.
        KrovaApi unbound(nullptr, trust, http);
        QVERIFY_THROWS_EXCEPTION(StoreError, unbound.loadToken());
        QVERIFY(!unbound.isPaired());
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

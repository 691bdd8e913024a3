/*
 * Runs RebootTokenStore on a FakeStore and checks both its answer and what it leaves in the store.
 * Each data row seeds a stored token, asks rebootDue() about an incoming one, then reads
 * store.values under RebootTokenStore::key to see which was kept. A second test makes the store
 * fail and expects a StoreError with the old token untouched.
 */
#include "errors.h"
#include "reboot_token_store.h"
#include "support/fake_store.h"

#include <QTest>

using namespace krova;
using krova::test::FakeStore;

class TestRebootTokenStore : public QObject
{
    Q_OBJECT

private slots:
    void rebootOnlyForAGreaterToken_data()
    {
        QTest::addColumn<std::optional<double>>("stored");
        QTest::addColumn<JsonNumber>("token");
        QTest::addColumn<bool>("reboot");
        QTest::addColumn<double>("kept");
        // With nothing stored there is no token to compare with, so the incoming one is recorded
        // without a reboot, whatever its sign.
        QTest::addRow("first token") << std::optional<double>() << JsonNumber(5) << false << 5.0;
        QTest::addRow("first token, negative")
            << std::optional<double>() << JsonNumber(-3) << false << -3.0;
        QTest::addRow("same token") << std::optional(5.0) << JsonNumber(5) << false << 5.0;
        QTest::addRow("same token as a fraction")
            << std::optional(5.0) << JsonNumber(5.0) << false << 5.0;
        QTest::addRow("greater") << std::optional(5.0) << JsonNumber(6) << true << 6.0;
        QTest::addRow("greater by a fraction")
            << std::optional(5.0) << JsonNumber(5.5) << true << 5.5;
        // A smaller token neither reboots nor overwrites: with 6 stored, 2 gives false and 6
        // stays.
        QTest::addRow("smaller") << std::optional(6.0) << JsonNumber(2) << false << 6.0;
    }
    void rebootOnlyForAGreaterToken()
    {
        QFETCH(std::optional<double>, stored);
        QFETCH(JsonNumber, token);
        QFETCH(bool, reboot);
        QFETCH(double, kept);
        FakeStore store;
        if (stored)
            store.values.insert(RebootTokenStore::key, *stored);
        RebootTokenStore tokens(&store);
        QCOMPARE(tokens.rebootDue(token), reboot);
        QCOMPARE(store.values.value(RebootTokenStore::key), QVariant(kept));
        // Asked again with the same token, it is no longer news.
        QCOMPARE(tokens.rebootDue(token), false);
    }

    void storeFailuresReachTheCaller_data()
    {
        QTest::addColumn<QString>("failure"); // "unbound", "open", "write"
        QTest::addRow("no store bound") << "unbound";
        QTest::addRow("store does not open") << "open";
        QTest::addRow("token cannot be written") << "write";
    }
    void storeFailuresReachTheCaller()
    {
        QFETCH(QString, failure);
        FakeStore store;
        store.values.insert(RebootTokenStore::key, 5.0);
        store.failOpen = failure == "open";
        if (failure == "write")
            store.failingKeys << RebootTokenStore::key;
        RebootTokenStore tokens(failure == "unbound" ? nullptr : &store);
        // 6 is greater than the stored 5, so a working store would give true here. The failure has
        // to come out as an exception instead, and 5 has to remain.
        QVERIFY_THROWS_EXCEPTION(StoreError, (void)tokens.rebootDue(JsonNumber(6)));
        QCOMPARE(store.values.value(RebootTokenStore::key), QVariant(5.0));
    }
};

QTEST_GUILESS_MAIN(TestRebootTokenStore)
#include "tst_reboot_token_store.moc"

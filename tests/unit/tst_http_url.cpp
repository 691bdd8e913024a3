/*
 * Checks which texts resolveHttpUrl accepts as a web address and what it makes of them. Each row
 * pairs a text with the encoded address expected, or with an empty string where the text must be
 * refused. The accepted rows come first and show how relative texts are completed from the origin;
 * the refused ones cover other schemes, control characters, missing hosts and malformed addresses.
 */
#include "http_url.h"

#include <QTest>
#include <QUrl>

using namespace krova;

namespace {

// Has a port of its own and no path, so a row shows whether the port was carried over, and
// relative paths start at the root.
const QUrl origin(QStringLiteral("https://screens.test:8443"));

} // namespace

class TestHttpUrl : public QObject
{
    Q_OBJECT

private slots:
    // What a browser would make of the text decides what is hostile: it drops
    // tabs and line breaks anywhere and control characters and spaces at
    // either end, and resolves the rest against the page.
    void resolveHttpUrl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("resolved"); // empty: refused
        QTest::addRow("https") << "https://pages.example/a.html"
                               << "https://pages.example/a.html";
        QTest::addRow("http") << "http://pages.example/a.html"
                              << "http://pages.example/a.html";
        // Scheme and host are case-insensitive and come back in lower case; the path is not, so
        // its "A" stays.
        QTest::addRow("scheme and host in capitals") << "HTTPS://Pages.Example/A"
                                                     << "https://pages.example/A";
        QTest::addRow("a path on the service") << "/pages/a.html"
                                               << "https://screens.test:8443/pages/a.html";
        QTest::addRow("a path relative to the service's root")
            << "pages/a.html?x=1"
            << "https://screens.test:8443/pages/a.html?x=1";
        // Takes just the scheme from the origin: the host is the text's own, and port 8443 is not
        // carried over to it.
        QTest::addRow("another host without a scheme") << "//pages.example/a"
                                                       << "https://pages.example/a";
        // Each non-ASCII letter becomes its UTF-8 bytes in percent form: ä is C3 A4, ü is C3 BC.
        QTest::addRow("non-ASCII, encoded") << "https://pages.example/ä?q=ü"
                                            << "https://pages.example/%C3%A4?q=%C3%BC";
        QTest::addRow("query and fragment kept") << "https://pages.example/a?b=1&c=2#d"
                                                 << "https://pages.example/a?b=1&c=2#d";
        // Plain spaces at the ends are trimmed and the address accepted, while control characters
        // in the same place lead to refusal further down.
        QTest::addRow("spaces around") << "  https://pages.example/a "
                                       << "https://pages.example/a";

        QTest::addRow("script") << "javascript:alert(1)"
                                << "";
        QTest::addRow("script in capitals") << "JAVASCRIPT:alert(1)"
                                            << "";
        // Trimming leaves a plain javascript: address, so the scheme has to be judged after the
        // space is gone.
        QTest::addRow("script after a space") << " javascript:alert(1)"
                                              << "";
        // With the tab in it this is no valid scheme, so a parser could take the text for a
        // relative path, while a browser drops the tab and sees javascript:.
        QTest::addRow("script, tab in its scheme") << "java\tscript:alert(1)"
                                                   << "";
        QTest::addRow("script, line break in its scheme") << "java\nscript:alert(1)"
                                                          << "";
        QTest::addRow("script, carriage return in its scheme") << "java\rscript:alert(1)"
                                                               << "";
        // Joined from pieces because a QString made from a plain C string would end at the NUL,
        // leaving just "java" to test.
        QTest::addRow("script, NUL in its scheme")
            << QStringLiteral("java") + QChar(0) + QStringLiteral("script:alert(1)") << "";
        QTest::addRow("script after a control character") << "\x01javascript:alert(1)"
                                                          << "";
        QTest::addRow("script after a tab") << "\tjavascript:alert(1)"
                                            << "";
        QTest::addRow("script after a form feed") << "\x0cjavascript:alert(1)"
                                                  << "";
        QTest::addRow("script with a slash to look like a path") << "javascript:/x/alert(1)"
                                                                 << "";
        // The address would be fine without the control character, but it is refused rather than
        // repaired.
        QTest::addRow("web address after a control character") << "\x1fhttps://pages.example/"
                                                               << "";
        QTest::addRow("web address with a tab inside") << "https://pages.exa\tmple/"
                                                       << "";
        QTest::addRow("web address with DEL") << "https://pages.example/\x7f"
                                              << "";
        QTest::addRow("data") << "data:text/html,<script>alert(1)</script>"
                              << "";
        QTest::addRow("local file") << "file:///etc/passwd"
                                    << "";
        QTest::addRow("other scheme") << "ftp://files.example/a.html"
                                      << "";
        // The https: inside does not help: the scheme of the whole text is blob.
        QTest::addRow("blob") << "blob:https://pages.example/1"
                              << "";
        // A scheme with a path but no host is refused, not completed with the origin's host.
        QTest::addRow("https without a host") << "https:/pages/a.html"
                                              << "";
        QTest::addRow("https, empty host") << "https://"
                                           << "";
        // The text itself begins with two backslashes. Browsers read them as slashes in a web
        // address, which makes this //evil.example/a, another host, and not a path on the service.
        QTest::addRow("backslashes, a host to a browser") << "\\\\evil.example/a"
                                                          << "";
        // Left as it is, the quote could end an HTML attribute that the address is written into.
        QTest::addRow("a double quote") << "https://pages.example/a\"onload=\"x"
                                        << "";
        QTest::addRow("a space inside") << "https://pages.example/a b"
                                        << "";
        // Ports end at 65535.
        QTest::addRow("port out of range") << "https://pages.example:99999/"
                                           << "";
    }
    void resolveHttpUrl()
    {
        QFETCH(QString, text);
        QFETCH(QString, resolved);
        // The qualifier is needed: inside the class the plain name means the test slot, which
        // hides the function.
        const auto address = krova::resolveHttpUrl(text, origin);
        // toEncoded() gives pure ASCII, so fromLatin1 loses nothing. A refusal turns into a null
        // QString, which compares equal to the empty one in the table.
        QCOMPARE(address ? QString::fromLatin1(address->toEncoded()) : QString(), resolved);
    }
};

QTEST_GUILESS_MAIN(TestHttpUrl)
#include "tst_http_url.moc"

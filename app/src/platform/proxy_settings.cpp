/*
 * Turns the proxy variables of the environment into a choice, for a given URL, between an HTTP
 * proxy and a direct connection. fromLookup parses the variables once; a value it cannot use
 * becomes a line in the problem list, and reading goes on. Afterwards proxyFor picks a proxy by
 * scheme and lets the bypass rules overrule it, and the factory puts that answer into Qt Network's
 * terms. Host names are lower-cased and lose one trailing dot both when stored and when looked up,
 * so the two sides can be compared directly.
 */
#include "proxy_settings.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <cstdlib>

namespace krova {

namespace {

// The lower-case variable, else the upper-case one; empty when neither is set.
QByteArray variable(const ProxySettings::Lookup &lookup, const char *lower, QByteArray *usedName)
{
    // Trimmed before the test, so a variable holding only spaces counts as unset and the
    // upper-case name gets its turn.
    QByteArray value = lookup(lower).trimmed();
    *usedName = lower;
    if (!value.isEmpty())
        return value;
    *usedName = QByteArray(lower).toUpper();
    return lookup(usedName->constData()).trimmed();
}

std::optional<QUrl> parseProxy(const QByteArray &value, QString *problem)
{
    QString text = QString::fromUtf8(value);
    // Without this, a value such as proxy:3128 would be parsed with "proxy" as its scheme.
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        *problem = QStringLiteral("not a proxy address");
        return std::nullopt;
    }
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) {
        *problem = QStringLiteral("only http:// proxies are used, not %1://").arg(url.scheme());
        return std::nullopt;
    }
    // Built afresh from the parts that matter: a path or query is dropped, and the port is always
    // explicit, 80 if the value had none. queryProxy relies on that, since port() without a
    // default gives -1 when no port is set.
    QUrl proxy;
    proxy.setScheme(QStringLiteral("http"));
    proxy.setHost(url.host());
    proxy.setPort(url.port(80));
    proxy.setUserName(url.userName());
    proxy.setPassword(url.password());
    return proxy;
}

} // namespace

ProxySettings ProxySettings::fromEnvironment()
{
    return fromLookup([](const char *name) { return qgetenv(name); });
}

ProxySettings ProxySettings::fromLookup(const Lookup &lookup)
{
    ProxySettings settings;
    // When the value does not parse, `into` stays empty, so proxyFor treats it like an unset
    // variable.
    const auto read = [&](const char *name, std::optional<QUrl> &into) {
        QByteArray used;
        const QByteArray value = variable(lookup, name, &used);
        if (value.isEmpty())
            return;
        QString problem;
        into = parseProxy(value, &problem);
        if (!into)
            settings.unusable.append(QString::fromLatin1(used) + QStringLiteral(": ") + problem);
    };
    read("https_proxy", settings.https);
    read("http_proxy", settings.http);
    read("all_proxy", settings.all);

    QByteArray used;
    const QString noProxy = QString::fromUtf8(variable(lookup, "no_proxy", &used));
    for (QString entry : noProxy.split(u',', Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry.isEmpty())
            continue;
        if (entry == QLatin1String("*")) {
            settings.bypassAll = true;
            continue;
        }
        Bypass bypass;
        // A range: 10.0.0.0/8, fd00::/8.
        if (entry.contains(u'/')) {
            bypass.range = QHostAddress::parseSubnet(entry);
            if (bypass.range.first.isNull()) {
                settings.unusable.append(
                    QString::fromLatin1(used) + QStringLiteral(": not an address range: ") + entry);
                continue;
            }
            bypass.subnet = true;
            settings.bypassList.append(bypass);
            continue;
        }
        // An optional port: host:443, [::1]:443; a bare IPv6 address has none.
        QString host = entry;
        // In [::1]:443 the bracket closes at index 4 and the last colon is at 5, which gives host
        // ::1 and port 443. In [::1] the last colon lies inside the brackets, so the port stays
        // -1, which matches every port.
        const qsizetype colon = entry.lastIndexOf(u':');
        if (entry.startsWith(u'[')) {
            const qsizetype close = entry.indexOf(u']');
            host = entry.mid(1, close > 0 ? close - 1 : -1);
            if (close > 0 && colon > close)
                bypass.port = entry.mid(colon + 1).toInt();
        } else if (colon > 0 && entry.count(u':') == 1) {
            host = entry.left(colon);
            bypass.port = entry.mid(colon + 1).toInt();
        }
        // Both *.example.com and .example.com become example.com, the form that the suffix test in
        // bypasses needs.
        while (host.startsWith(QLatin1String("*")) || host.startsWith(u'.'))
            host.remove(0, 1);
        if (host.endsWith(u'.'))
            host.chop(1);
        if (host.isEmpty())
            continue;
        bypass.host = host;
        settings.bypassList.append(bypass);
    }
    return settings;
}

bool ProxySettings::bypasses(const QUrl &url) const
{
    if (bypassAll)
        return true;
    QString host = url.host().toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    // With the scheme's default filled in, an entry for port 443 also matches an https URL that
    // names no port.
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    const QHostAddress address(host);
    for (const Bypass &bypass : bypassList) {
        if (bypass.subnet) {
            if (!address.isNull() && address.isInSubnet(bypass.range))
                return true;
            continue;
        }
        if (bypass.port >= 0 && bypass.port != port)
            continue;
        // A numeric host is compared as an address, never by suffix, and does not reach the name
        // test below.
        if (!address.isNull()) {
            if (address.isEqual(QHostAddress(bypass.host)))
                return true;
            continue;
        }
        if (host == bypass.host || host.endsWith(u'.' + bypass.host))
            return true;
    }
    return false;
}

std::optional<QUrl> ProxySettings::proxyFor(const QUrl &url) const
{
    const QString scheme = url.scheme().toLower();
    std::optional<QUrl> chosen;
    if (scheme == QLatin1String("https"))
        chosen = https ? https : all;
    else if (scheme == QLatin1String("http"))
        chosen = http ? http : all;
    if (!chosen || bypasses(url))
        return std::nullopt;
    return chosen;
}

void letWebPagesFollowTheEnvironment()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

QList<QNetworkProxy> EnvironmentProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    QUrl url = query.url();
    // A query without a URL gets one made from its tag, host and port; a tag other than http or
    // https then means a direct connection.
    if (url.isEmpty()) {
        url.setScheme(query.protocolTag());
        url.setHost(query.peerHostName());
        url.setPort(query.peerPort());
    }
    const std::optional<QUrl> proxy = proxies.proxyFor(url);
    if (!proxy)
        return { QNetworkProxy::NoProxy };
    return { QNetworkProxy(QNetworkProxy::HttpProxy, proxy->host(), quint16(proxy->port()),
        proxy->userName(), proxy->password()) };
}

} // namespace krova

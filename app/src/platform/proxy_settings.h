#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkProxyFactory>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace krova {

// The proxies an administrator gives the player through the usual environment
// variables (in the packaged unit: its environment file):
//   https_proxy  for https addresses, http_proxy for http addresses,
//   all_proxy    for either when its own variable is not set,
//   no_proxy     hosts reached directly: a comma-separated list of host names
//                (a name also covers its subdomains; a leading "." or "*." is
//                optional), IP addresses, IP ranges (10.0.0.0/8), each with an
//                optional ":port", or "*" for every host.
// The lower-case name wins over the upper-case one. A proxy is
// "[http://][user:password@]host[:port]" (port 80 when not given); other kinds
// (socks, https to the proxy) are not used, and addresses they would serve are
// reached directly. https goes through the proxy as a CONNECT tunnel, so the
// proxy sees the host name and port but nothing of the encrypted traffic.
// Read once; immutable afterwards.
class ProxySettings
{
public:
    using Lookup = std::function<QByteArray(const char *name)>;

    ProxySettings() = default;
    // From the process environment.
    [[nodiscard]] static ProxySettings fromEnvironment();
    // From `lookup`, which gives a variable's value or an empty array.
    [[nodiscard]] static ProxySettings fromLookup(const Lookup &lookup);

    // The proxy through which to reach `url` (http:// URL, with credentials
    // when given), or nothing for a direct connection.
    [[nodiscard]] std::optional<QUrl> proxyFor(const QUrl &url) const;
    // Variables that were set but could not be used, as "name: why".
    [[nodiscard]] const QStringList &problems() const { return unusable; }
    [[nodiscard]] bool isEmpty() const { return !https && !http && !all; }

private:
    struct Bypass
    {
        QString host; // lower case, without leading dots
        int port = -1;
        bool subnet = false;
        std::pair<QHostAddress, int> range;
    };
    [[nodiscard]] bool bypasses(const QUrl &url) const;

    std::optional<QUrl> https;
    std::optional<QUrl> http;
    std::optional<QUrl> all;
    QList<Bypass> bypassList;
    bool bypassAll = false;
    QStringList unusable;
};

// The web engine fetches pages with a network stack of its own, which reads
// the same variables from the environment itself once told to follow the
// system's settings (and never sends loopback addresses through a proxy).
// Process-wide, also for Qt Network users without a proxy factory of their
// own; call before the first page loads.
void letWebPagesFollowTheEnvironment();

// Hands Qt Network, per connection, the proxy that ProxySettings chose.
class EnvironmentProxyFactory final : public QNetworkProxyFactory
{
public:
    explicit EnvironmentProxyFactory(ProxySettings settings)
        : proxies(std::move(settings))
    { }
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    ProxySettings proxies;
};

} // namespace krova

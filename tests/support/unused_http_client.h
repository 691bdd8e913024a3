#pragma once

#include "http_client.h"

#include <QSslConfiguration>

namespace krova::test {

// An HTTP client for a fake that must hand one to the class it stands in for
// but makes no request of its own. A private base listed first, so that it is
// made before that class and goes after it.
struct UnusedHttpClient
{
    HttpClient http { QSslConfiguration::defaultConfiguration() };
};

} // namespace krova::test

#pragma once

#include "api.h"

namespace krova {

// Reaches the parts of KrovaApi that only pairing uses.
class KrovaApiTestAccess
{
public:
    static void saveToken(KrovaApi &api, const QString &token) { api._saveToken(token); }
    static std::optional<QString> deviceToken(const KrovaApi &api) { return api.deviceToken; }
};

} // namespace krova

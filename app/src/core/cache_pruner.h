#pragma once

#include "models.h"

#include <QList>
#include <qcoro/qcorotask.h>

namespace krova {

// Where a newly applied program says which media it still needs. MediaCache
// is the one in the player.
class CachePruner
{
public:
    virtual ~CachePruner() = default;

    // Lets go of what none of `items` needs. Never fails; the caller need not
    // wait for it.
    virtual QCoro::Task<> prune(QList<ProgramItemPtr> items) = 0;
};

} // namespace krova

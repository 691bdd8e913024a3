/*
 * Keeps values in a plain map that a test fills and reads directly, and throws StoreError when
 * told to. Reads, writes and removals all go through open() first, so failOpen makes each of them
 * fail, while failingKeys refuses only writes and removals of the keys it lists and leaves reads
 * working.
 */
#pragma once

#include "errors.h"
#include "key_value_store.h"

#include <QMap>
#include <QSet>
#include <QVariant>

namespace krova::test {

// An in-memory key-value store whose operations can be made to fail.
class FakeStore final : public KeyValueStore
{
public:
    void open() override
    {
        if (failOpen)
            throw StoreError("store cannot be opened");
    }
    std::optional<QString> text(const QString &key) override
    {
        open();
        // A missing key gives an invalid QVariant, which fails the type check just as a value of
        // another type does: both read as nullopt.
        const QVariant value = values.value(key);
        if (value.typeId() != QMetaType::QString)
            return std::nullopt;
        return value.toString();
    }
    std::optional<double> number(const QString &key) override
    {
        open();
        const QVariant value = values.value(key);
        if (value.typeId() != QMetaType::Double)
            return std::nullopt;
        return value.toDouble();
    }
    void setText(const QString &key, const QString &value) override { write(key, value); }
    void setNumber(const QString &key, double value) override { write(key, value); }
    void remove(const QString &key) override
    {
        open();
        if (failingKeys.contains(key))
            throw StoreError("cannot remove " + key.toStdString());
        values.remove(key);
    }

    QMap<QString, QVariant> values;
    QSet<QString> failingKeys;
    bool failOpen = false;

private:
    void write(const QString &key, const QVariant &value)
    {
        open();
        // Thrown before the map is touched, so a refused write leaves the old value in place.
        if (failingKeys.contains(key))
            throw StoreError("cannot write " + key.toStdString());
        values.insert(key, value);
    }
};

} // namespace krova::test

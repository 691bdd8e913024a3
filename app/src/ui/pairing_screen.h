#pragma once

#include "api.h"

#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QValidator>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcoro/qcorotask.h>

namespace krova {

// The code field's input filter: every edit comes out in capitals with the
// cursor where the edit left it. What the field held before is not looked at.
class UpperCaseFormatter : public QValidator
{
    Q_OBJECT
    QML_ELEMENT
public:
    using QValidator::QValidator;

    State validate(QString &input, int &pos) const override;
};

// Shown while the device holds no token: takes the pairing code and, once the
// service accepts it, tells the root through onPaired.
//
// The view binds the code field's text to `code` and hands the field over as
// `codeField`, which gets the keyboard focus again once the first frame is on
// screen. The field owns the editing value (text, cursor, composing text) and
// its focus; both go with the screen's child items when the screen is deleted.
// A pairing attempt in flight when the screen goes touches nothing afterwards.
class PairingScreen : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(QQuickItem *codeField READ codeField WRITE setCodeField NOTIFY codeFieldChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY statusChanged)
    // Empty while there is nothing to show.
    Q_PROPERTY(QString error READ error NOTIFY statusChanged)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY statusChanged)

public:
    explicit PairingScreen(QQuickItem *parent = nullptr);
    ~PairingScreen() override;

    // Called once, before the view completes.
    void setUp(KrovaApi *api, std::function<void()> onPaired);
    [[nodiscard]] KrovaApi *api() const { return client; }

    [[nodiscard]] QString code() const { return _code; }
    void setCode(const QString &code);
    [[nodiscard]] QQuickItem *codeField() const { return _focus; }
    void setCodeField(QQuickItem *field);
    [[nodiscard]] bool busy() const { return _busy; }
    [[nodiscard]] QString error() const { return _error; }
    [[nodiscard]] QString buttonLabel() const;

    // Starts a pairing attempt with the typed code; nobody waits for it. Runs
    // even while another attempt is in flight.
    Q_INVOKABLE void pair();
    // Tells the root that pairing succeeded.
    void paired();

    // A failure's text as the error line shows it: the first "Exception: "
    // taken out, wherever it stands.
    [[nodiscard]] static QString failureText(QString what);

signals:
    void codeChanged();
    void codeFieldChanged();
    // Busy, error and button label change together, so the screen redraws once.
    void statusChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    QCoro::Task<> _pair();
    void setStatus(bool busy, const QString &error);
    void focusAfterFirstFrame(QQuickWindow *window);

    QPointer<KrovaApi> client;
    std::function<void()> onPaired;
    QString _code;
    QPointer<QQuickItem> _focus;
    bool _busy = false;
    QString _error;
    QMetaObject::Connection firstFrame;
    bool firstFrameArmed = false;
};

} // namespace krova

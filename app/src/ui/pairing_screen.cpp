#include "pairing_screen.h"

#include "api.h"

#include <QCursor>
#include <QQuickWindow>
#include <exception>
#include <optional>
#include <stdexcept>

namespace krova {

QValidator::State UpperCaseFormatter::validate(QString &input, int &pos) const
{
    const QString upper = input.toUpper();
    // Some letters grow when upper-cased (ß becomes SS): the cursor then stays
    // after the upper-cased text that stood before it.
    if (upper.size() != input.size())
        pos = input.left(pos).toUpper().size();
    input = upper;
    return Acceptable;
}

PairingScreen::PairingScreen(QQuickItem *parent)
    : QQuickItem(parent)
{
#if QT_CONFIG(cursor)
    // The window hides the pointer; whoever pairs may want it for the button.
    setCursor(QCursor(Qt::ArrowCursor));
#endif
}

PairingScreen::~PairingScreen()
{
    // The field, with its editing value and its focus, goes with the child
    // items; a first-frame focus request still pending goes here.
    disconnect(firstFrame);
}

void PairingScreen::setUp(KrovaApi *api, std::function<void()> pairedCallback)
{
    client = api;
    onPaired = std::move(pairedCallback);
}

void PairingScreen::setCode(const QString &code)
{
    if (_code == code)
        return;
    _code = code;
    emit codeChanged();
}

void PairingScreen::setCodeField(QQuickItem *field)
{
    if (_focus == field)
        return;
    _focus = field;
    emit codeFieldChanged();
}

QString PairingScreen::buttonLabel() const
{
    return _busy ? QStringLiteral("Pairing\u2026") : QStringLiteral("Pair this screen");
}

void PairingScreen::pair()
{
    _pair();
}

void PairingScreen::paired()
{
    if (onPaired)
        onPaired();
}

QString PairingScreen::failureText(QString what)
{
    static const QString prefix = QStringLiteral("Exception: ");
    const qsizetype at = what.indexOf(prefix);
    if (at >= 0)
        what.remove(at, prefix.size());
    return what;
}

void PairingScreen::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange && value.window)
        focusAfterFirstFrame(value.window);
}

void PairingScreen::focusAfterFirstFrame(QQuickWindow *window)
{
    if (firstFrameArmed)
        return;
    firstFrameArmed = true;
    // frameSwapped comes from the render thread; the focus request runs on
    // this object's thread, once, and never after the screen has gone.
    firstFrame = connect(
        window, &QQuickWindow::frameSwapped, this,
        [this] {
            if (_focus)
                _focus->forceActiveFocus(Qt::OtherFocusReason);
        },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

void PairingScreen::setStatus(bool busy, const QString &error)
{
    if (_busy == busy && _error == error)
        return;
    _busy = busy;
    _error = error;
    emit statusChanged();
}

QCoro::Task<> PairingScreen::_pair()
{
    const QString trimmed = _code.trimmed();
    if (trimmed.isEmpty())
        co_return;
    setStatus(true, QString());

    QPointer<PairingScreen> self(this);
    std::optional<QString> failure;
    try {
        if (!client)
            throw std::runtime_error("no service client");
        co_await client->pair(trimmed);
        if (!self)
            co_return;
        paired();
    } catch (const std::exception &caught) {
        failure = failureText(QString::fromUtf8(caught.what()));
    } catch (...) {
        failure = QString();
    }
    if (!self)
        co_return;
    if (!failure)
        setStatus(false, _error);
    else if (failure->trimmed().isEmpty()) // the operator still gets a word
        setStatus(false, QStringLiteral("Pairing failed"));
    else
        setStatus(false, *failure);
}

} // namespace krova

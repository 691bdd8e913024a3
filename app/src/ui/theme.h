#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QtQml/qqmlregistration.h>

namespace krova {

namespace scheme {
inline const QColor primary { 0xff, 0xb6, 0x8d };
inline const QColor onPrimary { 0x53, 0x22, 0x00 };
inline const QColor primaryContainer { 0x76, 0x33, 0x00 };
inline const QColor onPrimaryContainer { 0xff, 0xdb, 0xc9 };
inline const QColor secondary { 0xe6, 0xbe, 0xaa };
inline const QColor onSecondary { 0x43, 0x2b, 0x1d };
inline const QColor secondaryContainer { 0x5c, 0x41, 0x31 };
inline const QColor onSecondaryContainer { 0xff, 0xdb, 0xc9 };
inline const QColor tertiary { 0xcd, 0xc9, 0x91 };
inline const QColor error { 0xff, 0xb4, 0xab };
inline const QColor onError { 0x69, 0x00, 0x05 };
inline const QColor background { 0x20, 0x1a, 0x17 };
inline const QColor surface { 0x20, 0x1a, 0x17 };
inline const QColor onSurface { 0xec, 0xe0, 0xdb };
inline const QColor surfaceVariant { 0x52, 0x44, 0x3c };
inline const QColor onSurfaceVariant { 0xd7, 0xc2, 0xb8 };
inline const QColor outline { 0x9f, 0x8d, 0x84 };
inline const QColor outlineVariant { 0x52, 0x44, 0x3c };
inline const QColor inverseSurface { 0xec, 0xe0, 0xdb };
inline const QColor inverseOnSurface { 0x36, 0x2f, 0x2c };
} // namespace scheme

// What the screens themselves draw in, besides the controls: a dark blue-grey
// panel (pairing form, unpair dialog) with the seed colour as its accent, and
// black behind everything that plays. The see-through ones are white or black
// at a fraction of full strength.
namespace screenColors {
inline const QColor panel { 0x1b, 0x23, 0x30 };
inline const QColor fieldBackground { 0x25, 0x30, 0x43 };
inline const QColor fieldBorder { 0x4a, 0x55, 0x67 };
inline const QColor accent { 0xf0, 0x7c, 0x2e };
inline const QColor selection = QColor::fromRgbF(0.94f, 0.49f, 0.18f, 0.45f);
inline const QColor ink { 0xf4, 0xf5, 0xf7 };
inline const QColor text { Qt::white };
inline const QColor textMuted = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.7f);
inline const QColor placeholder = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.22f);
inline const QColor errorText { 0xff, 0x8a, 0x80 };
inline const QColor chipBackground = QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.45f);
inline const QColor chipDot { 0xff, 0xab, 0x40 };
inline const QColor backdrop { Qt::black };
} // namespace screenColors

// The player's one theme: dark, generated from the seed colour 0xFFF07C2E.
//
// The colours are the dark scheme of the tonal-palette rule: the seed is taken
// into the HCT colour space (hue 48.4, chroma 60.0, tone 64.3); primary keeps
// the seed's hue with chroma max(48, seed chroma), secondary the same hue at
// chroma 16, tertiary the hue + 60 at chroma 24, neutral chroma 4, neutral variant chroma 8, error
// hue 25 chroma 84. Each role is one tone of its palette: primary 80, on-primary
// 20, primary container 30, on-primary container 90 (likewise for secondary,
// tertiary, error), background and surface neutral 10, on-surface neutral 90,
// surface variant neutral-variant 30, on-surface variant neutral-variant 80,
// outline neutral-variant 60, inverse surface neutral 90, inverse primary
// primary 40. Computed with @material/material-color-utilities 0.4.0,
// Scheme.dark(0xFFF07C2E); tools/theme/derive_theme.mjs prints them again.
class Theme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
    Q_PROPERTY(QColor primaryContainer READ primaryContainer CONSTANT)
    Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor onSecondary READ onSecondary CONSTANT)
    Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor onError READ onError CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor onSurface READ onSurface CONSTANT)
    Q_PROPERTY(QColor surfaceVariant READ surfaceVariant CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor outline READ outline CONSTANT)
    Q_PROPERTY(QColor panel READ panel CONSTANT)
    Q_PROPERTY(QColor fieldBackground READ fieldBackground CONSTANT)
    Q_PROPERTY(QColor fieldBorder READ fieldBorder CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor selection READ selection CONSTANT)
    Q_PROPERTY(QColor ink READ ink CONSTANT)
    Q_PROPERTY(QColor text READ text CONSTANT)
    Q_PROPERTY(QColor textMuted READ textMuted CONSTANT)
    Q_PROPERTY(QColor placeholder READ placeholder CONSTANT)
    Q_PROPERTY(QColor errorText READ errorText CONSTANT)
    Q_PROPERTY(QColor chipBackground READ chipBackground CONSTANT)
    Q_PROPERTY(QColor chipDot READ chipDot CONSTANT)
    Q_PROPERTY(QColor backdrop READ backdrop CONSTANT)
public:
    using QObject::QObject;

    [[nodiscard]] QColor primary() const { return scheme::primary; }
    [[nodiscard]] QColor onPrimary() const { return scheme::onPrimary; }
    [[nodiscard]] QColor primaryContainer() const { return scheme::primaryContainer; }
    [[nodiscard]] QColor onPrimaryContainer() const { return scheme::onPrimaryContainer; }
    [[nodiscard]] QColor secondary() const { return scheme::secondary; }
    [[nodiscard]] QColor onSecondary() const { return scheme::onSecondary; }
    [[nodiscard]] QColor tertiary() const { return scheme::tertiary; }
    [[nodiscard]] QColor error() const { return scheme::error; }
    [[nodiscard]] QColor onError() const { return scheme::onError; }
    [[nodiscard]] QColor background() const { return scheme::background; }
    [[nodiscard]] QColor surface() const { return scheme::surface; }
    [[nodiscard]] QColor onSurface() const { return scheme::onSurface; }
    [[nodiscard]] QColor surfaceVariant() const { return scheme::surfaceVariant; }
    [[nodiscard]] QColor onSurfaceVariant() const { return scheme::onSurfaceVariant; }
    [[nodiscard]] QColor outline() const { return scheme::outline; }

    [[nodiscard]] QColor panel() const { return screenColors::panel; }
    [[nodiscard]] QColor fieldBackground() const { return screenColors::fieldBackground; }
    [[nodiscard]] QColor fieldBorder() const { return screenColors::fieldBorder; }
    [[nodiscard]] QColor accent() const { return screenColors::accent; }
    [[nodiscard]] QColor selection() const { return screenColors::selection; }
    [[nodiscard]] QColor ink() const { return screenColors::ink; }
    [[nodiscard]] QColor text() const { return screenColors::text; }
    [[nodiscard]] QColor textMuted() const { return screenColors::textMuted; }
    [[nodiscard]] QColor placeholder() const { return screenColors::placeholder; }
    [[nodiscard]] QColor errorText() const { return screenColors::errorText; }
    [[nodiscard]] QColor chipBackground() const { return screenColors::chipBackground; }
    [[nodiscard]] QColor chipDot() const { return screenColors::chipDot; }
    [[nodiscard]] QColor backdrop() const { return screenColors::backdrop; }

    // The scheme as a palette, so that everything the controls draw (dialogs,
    // buttons, text cursors, focus frames) takes its colours from it.
    [[nodiscard]] static QPalette palette();
};

} // namespace krova

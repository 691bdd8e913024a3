/*
 * Maps the scheme's colours onto Qt's palette roles, first for all colour groups at once and then
 * again for the disabled group. The order matters: setting a role for all groups also overwrites
 * its disabled colour, so the disabled pass has to come last.
 */
#include "theme.h"

namespace krova {

QPalette Theme::palette()
{
    QPalette p;
    auto set = [&p](QPalette::ColorRole role, const QColor &color) {
        p.setColor(QPalette::All, role, color);
    };
    set(QPalette::Window, scheme::surface);
    set(QPalette::WindowText, scheme::onSurface);
    set(QPalette::Base, scheme::background);
    set(QPalette::AlternateBase, scheme::surfaceVariant);
    set(QPalette::Text, scheme::onSurface);
    set(QPalette::PlaceholderText, scheme::onSurfaceVariant);
    set(QPalette::Button, scheme::primary);
    set(QPalette::ButtonText, scheme::onPrimary);
    set(QPalette::BrightText, scheme::onPrimaryContainer);
    set(QPalette::Highlight, scheme::primary);
    set(QPalette::HighlightedText, scheme::onPrimary);
    set(QPalette::Link, scheme::primary);
    set(QPalette::LinkVisited, scheme::tertiary);
    set(QPalette::ToolTipBase, scheme::inverseSurface);
    set(QPalette::ToolTipText, scheme::inverseOnSurface);
    set(QPalette::Light, scheme::onSurfaceVariant);
    set(QPalette::Midlight, scheme::outline);
    set(QPalette::Mid, scheme::outlineVariant);
    set(QPalette::Dark, scheme::surfaceVariant);
    set(QPalette::Shadow, QColor(Qt::black));

    // Disabled content: on-surface at 38 %, containers at 12 %.
    QColor disabledContent = scheme::onSurface;
    disabledContent.setAlphaF(0.38f);
    QColor disabledContainer = scheme::onSurface;
    disabledContainer.setAlphaF(0.12f);
    // These roles draw text, so they share the stronger of the two tints; placeholder text loses
    // its own colour when disabled.
    for (auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
             QPalette::HighlightedText, QPalette::PlaceholderText })
        p.setColor(QPalette::Disabled, role, disabledContent);
    // The fills behind button text and highlighted text. At 12 % the surface below shows through,
    // and the 38 % text still stands out on them.
    for (auto role : { QPalette::Button, QPalette::Highlight })
        p.setColor(QPalette::Disabled, role, disabledContainer);
    return p;
}

} // namespace krova

/*
 * Implements a link-like label. Mouse clicks, Enter/Space keys and an optional window shortcut all
 * end in the clicked signal. It registers its accessible interface when it is built and draws a
 * focus rectangle over the text while it has the focus.
 */
#include "linklabel.h"

#include "accessibility.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFocusRect>

TLinkLabel::TLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    // Registers the factory so a screen reader sees this label as a push button.
    accessibility::installInterfaces();
    QFont f = font();
    f.setBold(true);
    f.setUnderline(true);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    // Tab only: a click acts and leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
}

void TLinkLabel::setShortcut(const QKeySequence& key)
{
    m_key = key;
    // The shortcut is created once; later calls only change its key.
    if (!m_shortcut) {
        m_shortcut = new QShortcut(this);
        m_shortcut->setContext(Qt::WindowShortcut);
        connect(m_shortcut, &QShortcut::activated, this, [this] {
            // The shortcut works anywhere in the window but not while the link is disabled or
            // hidden.
            if (isEnabled() && isVisible())
                activate();
        });
    }
    m_shortcut->setKey(key);
}

void TLinkLabel::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    // A click needs a left press and a left release inside the label, so dragging out before
    // releasing cancels it.
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
    if (click)
        emit clicked();
}

void TLinkLabel::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // KeypadModifier lets keypad Enter count; with other modifiers the key goes to QLabel.
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            event->accept();
            // Auto-repeat is accepted but not re-emitted, so holding Space clicks once.
            if (!event->isAutoRepeat())
                emit clicked();
            return;
        }
        break;
    default:
        break;
    }
    QLabel::keyPressEvent(event);
}

void TLinkLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    // The focus frame is drawn over the text QLabel has already painted.
    if (!hasFocus())
        return;
    QPainter p(this);
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect();
    focus.backgroundColor = palette().color(backgroundRole());
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
}

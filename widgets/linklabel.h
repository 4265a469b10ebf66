#pragma once
#include <QKeySequence>
#include <QLabel>

class QKeyEvent;
class QMouseEvent;
class QPaintEvent;
class QShortcut;

// A label that works as a link: bold, underlined, a hand cursor, and a click. The keyboard
// reaches it with Tab (a click does not move the focus to it) and presses it with Enter or
// Space; it draws the style's focus frame while it has the focus. A screen reader sees it as a
// push button named by its text, with a press action (accessibility.h).
class TLinkLabel : public QLabel {
    Q_OBJECT
public:
    TLinkLabel(const QString& text, QWidget* parent);

    // What a click does.
    void activate() { emit clicked(); }
    // A key of the window that presses the link (Alt and a letter of its text), without
    // changing how the text looks.
    void setShortcut(const QKeySequence& key);
    QKeySequence shortcut() const { return m_key; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_pressed = false;
    QKeySequence m_key;
    QShortcut* m_shortcut = nullptr;
};

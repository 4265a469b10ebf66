#pragma once
// What a screen reader needs of the windows beyond what Qt gives by itself: link labels seen
// as push buttons with a press action, a focus ring for controls that draw none, a status
// line that speaks the station's state without taking the focus, and levels as text.
#include <QLabel>
#include <QString>

class QWidget;

namespace accessibility {

// Registers the accessible interfaces of the windows' own widgets (link labels). Idempotent;
// the widgets call it themselves when they are made.
void installInterfaces();

// Draws the style's focus frame around w while it has the keyboard focus, for a control whose
// style draws none of its own (a scroll bar).
void showFocusFrame(QWidget* w);

// A level in dBFS as a screen reader says it: "-12 dB"; silence and anything below the
// 16-bit floor read "-96 dB".
QString levelText(double dbfs);
// Gives w the level as its accessible description, when the whole decibels change.
void describeLevel(QWidget* w, double dbfs);

} // namespace accessibility

// One line that tells a screen reader what the station is doing. It takes no focus and draws
// nothing (a pixel in a corner of its window, so that it counts as shown): its text is its
// accessible name, role status bar, and every change of it reaches the screen reader as a
// name change, wherever the focus is.
class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent);
    void say(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
};

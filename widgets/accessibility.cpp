/*
 * Gives a screen reader what Qt lacks for these windows: one factory, registered once, hands out
 * button interfaces for link labels and status-bar interfaces for the status line, while the other
 * functions add a focus frame and speak levels as text. installInterfaces must run before those
 * widgets are queried, so both TLinkLabel and StatusLine call it in their constructors. StatusLine
 * is invisible and unfocusable, and its text serves as its accessible name.
 */
#include "accessibility.h"

#include "linklabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFocusFrame>
#include <QPointer>
#include <algorithm>
#include <cmath>

namespace {

// levelText clamps both very low values and non-finite ones to this, so the minus infinity of
// digital silence reads "-96 dB".
constexpr double kFloorDb = -96.0; // 16-bit samples: the quietest level a meter reads

// A link label as a push button: its text is its name, and it can be pressed.
class LinkLabelInterface : public QAccessibleWidget {
public:
    explicit LinkLabelInterface(TLinkLabel* label) : QAccessibleWidget(label, QAccessible::Button)
    {}

    QString text(QAccessible::Text t) const override
    {
        QString s = QAccessibleWidget::text(t);
        // With no accessible name set, the label's text is used with every '&' removed, so "&Open"
        // reads "Open".
        if (t == QAccessible::Name && s.isEmpty())
            s = link()->text().remove(QLatin1Char('&'));
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        // The press action is offered only while the link is enabled, and it is put first in the
        // list.
        if (link()->isEnabled())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& name) override
    {
        // A press on a disabled link does nothing; any other action name goes to the base class.
        if (name == pressAction() && link()->isEnabled())
            link()->activate();
        else
            QAccessibleWidget::doAction(name);
    }

    QStringList keyBindingsForAction(const QString& name) const override
    {
        // The binding is the shortcut from setShortcut in the platform's native text form; with
        // none set, the base class answers.
        if (name == pressAction() && !link()->shortcut().isEmpty())
            return {link()->shortcut().toString(QKeySequence::NativeText)};
        return QAccessibleWidget::keyBindingsForAction(name);
    }

private:
    TLinkLabel* link() const { return static_cast<TLinkLabel*>(widget()); }
};

// The status line: a status bar named by what it says.
class StatusLineInterface : public QAccessibleWidget {
public:
    explicit StatusLineInterface(StatusLine* line) : QAccessibleWidget(line, QAccessible::StatusBar)
    {}

    QString text(QAccessible::Text t) const override
    {
        // The name is always the label's current text, so each say() is read as a name change.
        if (t == QAccessible::Name)
            return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* windowsFactory(const QString& className, QObject* object)
{
    // Qt asks the factory by class name. The widget-type check comes before the static_cast, and
    // null leaves every other class to Qt's default interfaces.
    if (className == QLatin1String("TLinkLabel") && object && object->isWidgetType())
        return new LinkLabelInterface(static_cast<TLinkLabel*>(object));
    if (className == QLatin1String("StatusLine") && object && object->isWidgetType())
        return new StatusLineInterface(static_cast<StatusLine*>(object));
    return nullptr;
}

// Moves a focus frame onto the control it follows while that control has the focus.
class FocusFrameFollower : public QObject {
public:
    // The frame and this follower are both children of w and die with it; the QPointer guards
    // against the frame going first.
    explicit FocusFrameFollower(QWidget* w) : QObject(w), m_frame(new QFocusFrame(w))
    {
        m_frame->hide();
        w->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn && m_frame) {
            m_frame->setWidget(static_cast<QWidget*>(watched));
            m_frame->show();
        } else if (event->type() == QEvent::FocusOut && m_frame) {
            m_frame->hide();
        }
        // Returns the base result so the focus events still reach w.
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QFocusFrame> m_frame;
};

} // namespace

namespace accessibility {

void installInterfaces()
{
    // The function-local static runs the lambda once, so the constructors can call this every time
    // and the factory is registered only once.
    static const bool installed = [] {
        QAccessible::installFactory(windowsFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void showFocusFrame(QWidget* w)
{
    new FocusFrameFollower(w);
}

QString levelText(double dbfs)
{
    // Non-finite levels and levels below the floor become -96; lround rounds half away from zero,
    // so -12.4 reads "-12 dB" and -12.5 reads "-13 dB".
    const double db = std::isfinite(dbfs) ? std::max(dbfs, kFloorDb) : kFloorDb;
    return QStringLiteral("%1 dB").arg(std::lround(db));
}

void describeLevel(QWidget* w, double dbfs)
{
    const QString text = levelText(dbfs);
    // The description is set only when the whole-decibel text changes, so a meter updating often
    // does not repeat the same description.
    if (w->accessibleDescription() != text)
        w->setAccessibleDescription(text);
}

} // namespace accessibility

StatusLine::StatusLine(QWidget* parent) : QLabel(parent)
{
    accessibility::installInterfaces();
    setObjectName(QStringLiteral("statusLine"));
    // No focus, no mouse, and one pixel at the corner: the line counts as shown but takes no space
    // or input, and paintEvent draws nothing.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 1, 1);
}

void StatusLine::say(const QString& text)
{
    // Unchanged text is skipped, so the screen reader is not told the same thing twice.
    if (text == this->text())
        return;
    // QLabel tells the screen reader of the new name itself.
    setText(text);
}

void StatusLine::paintEvent(QPaintEvent* /*event*/) {}

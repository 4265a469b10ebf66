// What a screen reader and the keyboard alone get of the windows the owner uses: every control
// that acts is a Tab stop with a role and a name, the link labels are push buttons that Enter,
// Space, their Alt key and the press action work, and the station's state reaches the screen
// reader as a name change of the console's status line, wherever the focus is.
#include "UfmShoutcast2.h"
#include "accessibility.h"
#include "apprun.h"
#include "fakemixerbackend.h"
#include "fakeshell.h"
#include "forms.h"
#include "linklabel.h"
#include "messagesboard.h"
#include "ownerstatus.h"
#include "program.h"
#include "stationprofile.h"
#include "testdb.h"
#include "ufmLogin.h"
#include "ufmRegistrazione.h"
#include "ufmWMA.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>
#include <limits>

namespace {

// A control the owner acts with; the parts of a scroll area (its bars, its header) are the
// area's own and are left out.
bool acts(const QWidget* w)
{
    for (const QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(p) || qobject_cast<const QComboBox*>(p))
            return false;
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractItemView*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const TLinkLabel*>(w);
}

QString describe(const QWidget* w)
{
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                     : w->objectName();
}

// The controls Tab visits in window, in their order (as Qt chooses the next one: Tab focus,
// enabled, shown with the window).
QList<QWidget*> tabStops(QWidget* window)
{
    QList<QWidget*> stops;
    for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(window) &&
            !w->focusProxy())
            stops << w;
    }
    return stops;
}

// Every control of window that acts and can be seen is a Tab stop with a role and a name;
// a link label can be pressed. Returns what is wrong, one line per control.
QStringList faultsOf(QWidget* window)
{
    QStringList faults;
    const QList<QWidget*> stops = tabStops(window);
    const QList<QWidget*> all = window->findChildren<QWidget*>();
    for (QWidget* w : all) {
        if (!w->isVisibleTo(window) || !acts(w))
            continue;
        const QString name = describe(w);
        if (!(w->focusPolicy() & Qt::TabFocus))
            faults << name + QStringLiteral(": Tab does not reach it");
        else if (w->isEnabled() && !stops.contains(w))
            faults << name + QStringLiteral(": not in the Tab chain");
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        if (!iface) {
            faults << name + QStringLiteral(": no accessible interface");
            continue;
        }
        const QAccessible::Role role = iface->role();
        if (role == QAccessible::NoRole || role == QAccessible::Client)
            faults << name + QStringLiteral(": no role");
        if (iface->text(QAccessible::Name).trimmed().isEmpty())
            faults << name + QStringLiteral(": no name");
        if (qobject_cast<TLinkLabel*>(w)) {
            if (role != QAccessible::Button)
                faults << name + QStringLiteral(": not a push button");
            QAccessibleActionInterface* action = iface->actionInterface();
            if (!action ||
                !action->actionNames().contains(QAccessibleActionInterface::pressAction()))
                faults << name + QStringLiteral(": cannot be pressed");
        }
    }
    return faults;
}

// Whether the widgets in `order` are Tab stops of window in that order (others may lie
// between them).
bool inTabOrder(QWidget* window, const QList<QWidget*>& order)
{
    const QList<QWidget*> stops = tabStops(window);
    qsizetype at = 0;
    for (QWidget* w : order) {
        at = stops.indexOf(w, at);
        if (at < 0) {
            qWarning().noquote() << describe(w) << "is out of the Tab order";
            return false;
        }
    }
    return true;
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
    std::unique_ptr<TestDb> m_db;
    FakeShell m_shell;
    FakeMixerBackend m_mixer;

private slots:
    void init()
    {
        m_db = TestDb::sqlite();
        FakeMixerBackend::Destination playback;
        playback.line = {100, QStringLiteral("Volume"), {FakeMixerBackend::volume(1000)}};
        playback.sources = {
            {101, QStringLiteral("Altoparlanti"), {FakeMixerBackend::volume(1001)}}};
        m_mixer.devices = {{QStringLiteral("Fake mixer"), {playback}}};
    }

    // The sign-in, sign-up, engine and console windows as start-up makes them.
    void windowsWalked()
    {
        const AppConfig config = m_db->config();
        StationProfile profile;
        AppRun run;
        AppContext ctx{config, profile, run, m_shell, m_mixer};
        Program program(ctx);
        program.create();

        for (QWidget* window :
             std::initializer_list<QWidget*>{fmLogin, fmRegistrazione, fmShoutcast2, Form2wma}) {
            const QStringList faults = faultsOf(window);
            QVERIFY2(faults.isEmpty(), qPrintable(window->objectName() + QStringLiteral(": ") +
                                                  faults.join(QStringLiteral("; "))));
        }

        // The links follow the fields, as they are read.
        const QList<QWidget*> signInOrder = {fmLogin->edUser, fmLogin->edPassword, fmLogin->Label1,
                                             fmLogin->lbEntra, fmLogin->lbAnnulla};
        QCOMPARE(tabStops(fmLogin), signInOrder);
        QCOMPARE(QAccessible::queryAccessibleInterface(fmLogin->edUser)->text(QAccessible::Name),
                 QStringLiteral("E-Mail:"));
        // The console: its left column, the volume, the board, the server page's button.
        TForm2wma& c = *Form2wma;
        MessagesBoard& b = *c.board;
        QVERIFY(
            inTabOrder(&c, QList<QWidget*>{c.btvaiinonda, c.CBRECONNECT, c.BTAPRIPLAYER, c.BTAUDIO,
                                           c.btYouTube, c.scb, b.DBGMESSAGGI2, b.BTAGGIORNA,
                                           b.BTCANCELLADEDICA, b.BTCANCELLATUTTIMESSAGGI,
                                           b.DBMMESSAGGIO, c.BTPANNELLOSHOUTCAST}));
        QCOMPARE(QAccessible::queryAccessibleInterface(b.DBMMESSAGGIO)->text(QAccessible::Name),
                 QStringLiteral("MESSAGGIO O DEDICA:"));
        QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(b.DBGMESSAGGI2);
        QVERIFY(grid->tableInterface());
        QCOMPARE(grid->tableInterface()->columnCount(), 4);

        // The level bars read their level in decibels.
        QAccessibleInterface* level = QAccessible::queryAccessibleInterface(c.ProgressBar1);
        QVERIFY(level->valueInterface());
        QVERIFY(!level->text(QAccessible::Name).isEmpty());
        QCOMPARE(level->text(QAccessible::Description), QStringLiteral("-96 dB"));
        c.describeInputLevel(-12.4);
        QCOMPARE(level->text(QAccessible::Description), QStringLiteral("-12 dB"));
        c.describeInputLevel(-std::numeric_limits<double>::infinity());
        QCOMPARE(level->text(QAccessible::Description), QStringLiteral("-96 dB"));
        QVERIFY(!QAccessible::queryAccessibleInterface(fmShoutcast2->Pr_level)
                     ->text(QAccessible::Name)
                     .isEmpty());
        program.destroy();
    }

    // A link label acts on Enter, Space, its Alt key and the press action, as on a click; a
    // click leaves the focus where it was; the focus shows.
    void linkLabelByKeyboard()
    {
        QWidget window;
        auto* edit = new QLineEdit(&window);
        auto* link = new TLinkLabel(QStringLiteral("Entra"), &window);
        link->move(0, 40);
        link->adjustSize();
        link->setShortcut(QKeySequence(Qt::ALT | Qt::Key_E));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy clicked(link, &TLinkLabel::clicked);
        edit->setFocus();
        const QImage unfocused = link->grab().toImage();

        QTest::mouseClick(link, Qt::LeftButton, Qt::NoModifier, link->rect().center());
        QCOMPARE(clicked.size(), 1);
        QVERIFY(edit->hasFocus());

        QTest::keyClick(edit, Qt::Key_Tab);
        QVERIFY(link->hasFocus());
        QVERIFY(link->grab().toImage() != unfocused);
        QTest::keyClick(link, Qt::Key_Return);
        QTest::keyClick(link, Qt::Key_Space);
        QTest::keyClick(link, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(clicked.size(), 4);
        QTest::keyClick(edit, Qt::Key_E, Qt::AltModifier);
        QCOMPARE(clicked.size(), 5);

        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(link);
        QCOMPARE(iface->role(), QAccessible::Button);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Entra"));
        iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(clicked.size(), 6);
        QVERIFY(!iface->actionInterface()
                     ->keyBindingsForAction(QAccessibleActionInterface::pressAction())
                     .isEmpty());
        link->setEnabled(false);
        QVERIFY(iface->actionInterface()->actionNames().isEmpty() ||
                !iface->actionInterface()->actionNames().contains(
                    QAccessibleActionInterface::pressAction()));
    }

    // The station drops, the sound goes, both come back: each change gives the console's status
    // line a new name (QLabel tells the screen reader of it: a name change on the accessibility
    // bus, which scripts/a11y-check watches), and the status line takes no focus.
    void stationStateSpoken()
    {
        const AppConfig config = m_db->config();
        StationProfile profile;
        AppRun run;
        AppContext ctx{config, profile, run, m_shell, m_mixer};
        Program program(ctx);
        program.create();
        {
            OwnerStatus owner(run, [] { return true; });
            StatusLine* line = Form2wma->lbstato;
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(line);
            QCOMPARE(iface->role(), QAccessible::StatusBar);
            QCOMPARE(line->focusPolicy(), Qt::NoFocus);
            const auto said = [&] { return iface->text(QAccessible::Name); };

            owner.status().setOnAir();
            QCOMPARE(said(), QStringLiteral("In onda"));
            owner.status().setReconnecting(QStringLiteral("il server ha chiuso"));
            QCOMPARE(said(),
                     QStringLiteral("Fuori onda, riconnessione in corso (il server ha chiuso)"));
            owner.status().setOffAir(QStringLiteral("arrestata"));
            QCOMPARE(said(), QStringLiteral("Fuori onda (arrestata)"));
            owner.status().setOnAir();
            QCOMPARE(said(), QStringLiteral("In onda"));
            owner.status().setCaptureLost(true);
            QCOMPARE(said(), QStringLiteral("In onda. Audio del computer non disponibile"));
            owner.status().setCaptureLost(false);
            QCOMPARE(said(), QStringLiteral("In onda"));
        }
        program.destroy();
    }
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"

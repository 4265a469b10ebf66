/*
 * Builds the live console window at fixed pixel places and hands its behaviour to a ConsoleCourse.
 * The constructor lays out the controls, then creates the course and binds controls and course
 * both ways. It then opens the two database connections, puts the messages board on boardArea and
 * sets the keyboard order, which needs the board's controls. The course's signals drive the
 * caption, the error, level and status displays and the hidden publishing controls. Clicks and the
 * volume bar go back to the course, the shell or the mixer. FormDestroy ends the board, the
 * recording device and the course only once, whether it is called directly or by the destructor.
 */
#include "ufmWMA.h"

#include "WaveMixer.h"
#include "accessibility.h"
#include "appconfig.h"
#include "apprun.h"
#include "levelbar.h"
#include "messagesboard.h"
#include "serviceconnections.h"
#include "shell.h"
#include "signinaccess.h"
#include "wllog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTableView>
#include <algorithm>
#include <limits>

namespace {

const QColor Navy(0, 0, 128);

// Sizes are given in pixels, not points, so the text keeps its size inside the fixed pixel layout
// whatever the screen's DPI.
QFont pixelFont(const QString& family, int pixels, bool bold = false)
{
    QFont f(family);
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

void setTextColour(QWidget* w, const QColor& colour)
{
    // Sets all three text roles, so one call colours a label (WindowText), a button (ButtonText)
    // or an edit (Text) alike.
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::ButtonText, colour);
    p.setColor(QPalette::Text, colour);
    w->setPalette(p);
}

// An edit's or a list's face: the button face (COLOR_BTNFACE) or the window colour
// (COLOR_WINDOW).
void setFace(QWidget* w, QPalette::ColorRole systemColour)
{
    QPalette p = w->palette();
    // QPalette() is the application's default palette, so the face takes that role's standard
    // colour and not the one in the widget's own palette.
    p.setColor(QPalette::Base, QPalette().color(systemColour));
    w->setPalette(p);
}

QPushButton* makeButton(QWidget* parent, const QString& name, const QString& text, QRect place)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(place);
    // Every button gets this Arial Black 11 px face in navy; callers change the font afterwards
    // where needed, as for btvaiinonda.
    b->setFont(pixelFont(QStringLiteral("Arial Black"), 11));
    setTextColour(b, Navy);
    return b;
}

QLabel* makePanel(QWidget* parent, const QString& name, const QString& text, QRect place)
{
    auto* p = new QLabel(text, parent);
    p->setObjectName(name);
    p->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    p->setAlignment(Qt::AlignCenter);
    p->setGeometry(place);
    return p;
}

QLabel* makeLabel(QWidget* parent, const QString& name, const QString& text, QPoint at)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->move(at);
    // Fits the label to its text at creation; a label whose text or font changes later must call
    // adjustSize again, as lberrore and lbvol do.
    l->adjustSize();
    return l;
}

} // namespace

TForm2wma::TForm2wma(AppContext& ctx)
    : TForm(QStringLiteral("Form2wma"), QStringLiteral("Trasmissione Live!!!  Vers. 5.0")),
      m_ctx(ctx)
{
    buildLayout(); // first: the board's place lies under every control
    // The course comes after the layout because bindCourse reads Edit1 and CBRECONNECT and
    // connects to controls that must already exist.
    course = new ConsoleCourse(ctx, this);
    course->setObjectName(QStringLiteral("course"));
    bindCourse();

    // When a connection cannot be opened the constructor throws here, with the controls and the
    // course already made as children of the window; the board is created only after both
    // connections, since it uses DQMESSAGGI2.
    DBSQL = ServiceConnections::openConsoleConnection(ctx.config, QStringLiteral("DBSQL"));
    DQMESSAGGI2 =
        ServiceConnections::openConsoleConnection(ctx.config, QStringLiteral("DQMESSAGGI2"));
    board = new MessagesBoard(ctx, *DQMESSAGGI2, boardArea);
    // Last, because the tab order names the board's controls and creates lbstato.
    orderForKeyboard();
}

// Tab goes as a sighted owner reads the console: the left column, the volume, the board, the
// server page's button at the bottom. The level bar and the volume bar tell their values.
void TForm2wma::orderForKeyboard()
{
    ProgressBar1->setAccessibleName(QStringLiteral("Livello d'ingresso"));
    // The bar starts described at minus infinity dBFS, the level of no signal, until the meter
    // reports a level.
    accessibility::describeLevel(ProgressBar1, -std::numeric_limits<double>::infinity());
    scb->setAccessibleName(QStringLiteral("Volume"));
    scb->setFocusPolicy(Qt::TabFocus);
    accessibility::showFocusFrame(scb);
    lbstato = new StatusLine(this);
    QWidget* order[] = {btvaiinonda,
                        CBRECONNECT,
                        BTAPRIPLAYER,
                        BTAUDIO,
                        btYouTube,
                        scb,
                        board->DBGMESSAGGI2,
                        board->BTAGGIORNA,
                        board->BTCANCELLADEDICA,
                        board->BTCANCELLATUTTIMESSAGGI,
                        board->BTMOSTRATUTTO,
                        board->DBMMESSAGGIO,
                        BTPANNELLOSHOUTCAST};
    // Chains each control to the next: the 13 controls give 12 setTabOrder calls, and the i + 1
    // test keeps the last one from reading past the array.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
}

void TForm2wma::sayStationState(const QString& text)
{
    lbstato->say(text);
}

TForm2wma::~TForm2wma()
{
    FormDestroy();
}

void TForm2wma::buildLayout()
{
    // The controls are placed by absolute pixel rectangles in this 1197 by 457 client area rather
    // than by layouts, so moving one means changing its numbers.
    setFixedClientSize(1197, 457);
    setFont(pixelFont(QStringLiteral("MS Sans Serif"), 11));
    setTextColour(this, Navy);

    // First, so that it lies under every control of the console.
    boardArea = new QWidget(this);
    boardArea->setObjectName(QStringLiteral("boardArea"));
    boardArea->setGeometry(0, 0, 1197, 457);

    // Starts with onAirCaption; the course replaces the text later through captionChanged.
    btvaiinonda = makeButton(this, QStringLiteral("btvaiinonda"), onAirCaption(), {0, 11, 434, 62});
    btvaiinonda->setFont(pixelFont(QStringLiteral("Times New Roman"), 19));
    connect(btvaiinonda, &QPushButton::clicked, this, &TForm2wma::btvaiinondaClick);

    Panel3 = makePanel(this, QStringLiteral("Panel3"),
                       QStringLiteral("CHIUDI IL PROGRAMMA PER ANDARE OFF LINE"), {0, 80, 433, 41});

    CBRECONNECT = new QCheckBox(QStringLiteral("AUTO RICONNESIONE"), this);
    CBRECONNECT->setObjectName(QStringLiteral("CBRECONNECT"));
    CBRECONNECT->setGeometry(259, 138, 177, 17);
    // Checked by default; bindCourse hands this starting state to the course before following its
    // toggles.
    CBRECONNECT->setChecked(true);

    // Left of the reconnection switch, on its row.
    CBAVVIOAUTOMATICO = new QCheckBox(QStringLiteral("Avvio automatico"), this);
    CBAVVIOAUTOMATICO->setObjectName(QStringLiteral("CBAVVIOAUTOMATICO"));
    CBAVVIOAUTOMATICO->setGeometry(0, 138, 250, 17);
    CBAVVIOAUTOMATICO->setToolTip(
        QStringLiteral("All'avvio della sessione il programma parte da solo, accede con la "
                       "stazione e va in onda. La password resta nel portachiavi del desktop."));

    BTAPRIPLAYER =
        makeButton(this, QStringLiteral("BTAPRIPLAYER"),
                   QStringLiteral("APRI IL TUO SITO PLAYER DA FAR CONOSCERE"), {0, 177, 433, 24});
    connect(BTAPRIPLAYER, &QPushButton::clicked, this, &TForm2wma::BTAPRIPLAYERClick);

    // Made before BTAUDIO, which lies over it.
    lberrore = makeLabel(this, QStringLiteral("lberrore"), QString(), {75, 234});

    BTAUDIO = makeButton(this, QStringLiteral("BTAUDIO"),
                         QStringLiteral("APRI PANNELLO DI CONTROLLO AUDIO MIXER DI WINDOWS"),
                         {0, 224, 433, 25});
    connect(BTAUDIO, &QPushButton::clicked, this, &TForm2wma::BTAUDIOClick);

    btYouTube = makeButton(this, QStringLiteral("btYouTube"), QStringLiteral("APRI YOUTUBE"),
                           {0, 257, 433, 24});
    connect(btYouTube, &QPushButton::clicked, this, &TForm2wma::btYouTubeClick);

    BTPANNELLOSHOUTCAST =
        makeButton(this, QStringLiteral("BTPANNELLOSHOUTCAST"), QString(), {0, 375, 1137, 82});
    // A QPushButton does not wrap its text, so the long caption is a word-wrapped label laid out
    // inside the button.
    BTPANNELLOSHOUTCASTText = new QLabel(
        QStringLiteral(
            "PANNELLO DI CONTROLLO PER VEDERE SE SEI IN ONDA, PER ACCEDERE NOME UTENTE: admin --- "
            "TUTTO MINUSCOLO PASSWORD: QUELLA DELLA REGISTRAZIONE"),
        BTPANNELLOSHOUTCAST);
    BTPANNELLOSHOUTCASTText->setWordWrap(true);
    BTPANNELLOSHOUTCASTText->setAlignment(Qt::AlignCenter);
    // Lets clicks pass through the label to the button beneath it.
    BTPANNELLOSHOUTCASTText->setAttribute(Qt::WA_TransparentForMouseEvents);
    BTPANNELLOSHOUTCASTText->setFont(BTPANNELLOSHOUTCAST->font());
    setTextColour(BTPANNELLOSHOUTCASTText, Navy);
    auto* wrap = new QHBoxLayout(BTPANNELLOSHOUTCAST);
    wrap->addWidget(BTPANNELLOSHOUTCASTText);
    // The button's own text is empty, so the label's text becomes its accessible name for screen
    // readers.
    BTPANNELLOSHOUTCAST->setAccessibleName(BTPANNELLOSHOUTCASTText->text());
    connect(BTPANNELLOSHOUTCAST, &QPushButton::clicked, this, &TForm2wma::BTPANNELLOSHOUTCASTClick);

    ProgressBar1 = new LevelBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setOrientation(Qt::Vertical);
    // The same 0..128 range that showInputLevel and the statusShown handler clamp to.
    ProgressBar1->setRange(0, 128);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setGeometry(412, 13, 29, 53);
    ProgressBar1->setToolTip(
        QStringLiteral("QUANDO QUESTA BARRA DIVENTA COLORATA E SALE E SCENDE VUOL DIRE "
                       "CHE STAI TRASMETTENDO CORRETTAMENTE"));

    scb = new QScrollBar(Qt::Vertical, this);
    scb->setObjectName(QStringLiteral("scb"));
    scb->setRange(0, 100);
    // chooseVolumeLine later sets both the bar and lbvol from the chosen line.
    scb->setValue(75);
    scb->setGeometry(448, 14, 17, 121);
    connect(scb, &QScrollBar::valueChanged, this, &TForm2wma::scbChange);

    lbvol = makeLabel(this, QStringLiteral("lbvol"), QStringLiteral("100"), {440, 139});
    lbvol->setFont(pixelFont(font().family(), 16, true));
    // Measured again because the bold 16 px font is larger than the one makeLabel sized the label
    // with.
    lbvol->adjustSize();

    // In the free band between the buttons and the server page's button.
    lbaudioperso = new QLabel(captureLostText(), this);
    lbaudioperso->setObjectName(QStringLiteral("lbaudioperso"));
    lbaudioperso->setGeometry(0, 300, 433, 40);
    lbaudioperso->setWordWrap(true);
    lbaudioperso->setAlignment(Qt::AlignCenter);
    lbaudioperso->setFont(pixelFont(QStringLiteral("Arial Black"), 13, true));
    setTextColour(lbaudioperso, Qt::red);
    lbaudioperso->hide();
    lbsilenzio = new QLabel(deadAirText(), this);
    lbsilenzio->setObjectName(QStringLiteral("lbsilenzio"));
    // Shares lbaudioperso's place; setDeadAir shows it only while lbaudioperso is hidden.
    lbsilenzio->setGeometry(lbaudioperso->geometry());
    lbsilenzio->setWordWrap(true);
    lbsilenzio->setAlignment(Qt::AlignCenter);
    lbsilenzio->setFont(lbaudioperso->font());
    setTextColour(lbsilenzio, QColor(0xC0, 0x60, 0x00));
    lbsilenzio->hide();

    // The publishing path's own controls: never shown.
    Edit1 = new QLineEdit(QStringLiteral("NetWork ") + m_ctx.config.serviceHost, this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setReadOnly(true);
    Label1 = makeLabel(this, QStringLiteral("Label1"), QStringLiteral("Title:"), {0, 0});
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->addItem(QStringLiteral("128000"));
    Label2 = makeLabel(this, QStringLiteral("Label2"), QStringLiteral("Bitrate: 128000"), {0, 0});
    Edit2 = new QLineEdit(QStringLiteral("WELCOME!!!"), this);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setEnabled(false);
    // The disabled caption edit takes the button face, as setPublishingControls gives to disabled
    // edits.
    setFace(Edit2, QPalette::Button);
    connect(Edit2, &QLineEdit::textChanged, this, &TForm2wma::Edit2Change);
    Label3 = makeLabel(this, QStringLiteral("Label3"), QStringLiteral("Caption:"), {0, 0});
    Panel1 = makePanel(this, QStringLiteral("Panel1"), QStringLiteral("Off Air"), {0, 0, 200, 20});
    ONAIR = makeLabel(this, QStringLiteral("ONAIR"),
                      QStringLiteral("NON SEI IN ONDA SU WINDOWS MEDIA!!!"), {0, 0});
    ONAIR->setFont(pixelFont(font().family(), 16, true));
    setTextColour(ONAIR, Qt::red);
    // Hidden but still created, because the course's signals and setPublishingPoint write to them.
    for (QWidget* w : std::initializer_list<QWidget*>{Edit1, Label1, ComboBox1, Label2, Edit2,
                                                      Label3, Panel1, ONAIR})
        w->hide();
}

void TForm2wma::bindCourse()
{
    // The current values are pushed first, since textChanged and toggled fire only on later
    // changes.
    course->setPublishingPoint(Edit1->text());
    connect(Edit1, &QLineEdit::textChanged, course, &ConsoleCourse::setPublishingPoint);
    course->setAutoReconnect(CBRECONNECT->isChecked());
    connect(CBRECONNECT, &QCheckBox::toggled, course, &ConsoleCourse::setAutoReconnect);
    connect(course, &ConsoleCourse::captionChanged, btvaiinonda, &QPushButton::setText);
    connect(course, &ConsoleCourse::captureLostChanged, lbaudioperso, &QWidget::setVisible);
    connect(course, &ConsoleCourse::publishingFailed, this, [this](const QString& text) {
        // lberrore was made with empty text, so adjustSize is needed for the new text to get any
        // width.
        lberrore->setText(text);
        lberrore->adjustSize();
    });
    connect(course, &ConsoleCourse::publishingOnAir, ONAIR, &QLabel::setText);
    connect(course, &ConsoleCourse::publishingRunning, this, &TForm2wma::setPublishingControls);
    connect(course, &ConsoleCourse::statusShown, this, [this](const QString& text, int bar) {
        // Clamped from above only: a bar value beyond 128 shows as a full bar.
        ProgressBar1->setValue(std::min(bar, ProgressBar1->maximum()));
        Panel1->setText(text);
    });
}

void TForm2wma::setSignIn(SignInAccess* signIn)
{
    m_signIn = signIn;
    course->setSignIn(signIn);
}

void TForm2wma::setEngine(TfmShoutcast2* engine)
{
    course->setEngine(engine);
}

void TForm2wma::showEvent(QShowEvent* event)
{
    TForm::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring from minimized; only shows
    // requested by the program run the steps below.
    if (event->spontaneous())
        return;
    // The flag centres and maximizes on the first such show only, while FormShow runs on every
    // non-spontaneous show.
    if (!m_maximized) {
        // The size is fixed: maximizing leaves it centred at its own size.
        m_maximized = true;
        centreOnScreen();
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    FormShow();
}

void TForm2wma::showLineVolume(int volume)
{
    // Shown, not written: the bar's change handler must not send it back.
    const QSignalBlocker quiet(scb);
    scb->setValue(volume);
    lbvol->setText(QString::number(volume));
}

void TForm2wma::setDeadAir(bool dead)
{
    // A lost sound server wins: while lbaudioperso is visible, the dead-air note stays hidden even
    // when dead is true.
    lbsilenzio->setVisible(dead && !lbaudioperso->isVisible());
}

void TForm2wma::FormShow()
{
    // The volume bar follows the console line when its volume is changed elsewhere.
    if (m_signIn && m_signIn->mixer())
        followConsoleLine(
            *m_signIn->mixer(), [signIn = m_signIn] { return signIn->volumeLineIndex(); }, *scb,
            [this](int volume) { showLineVolume(volume); });
    course->showStep();
}

void TForm2wma::FormDestroy()
{
    // The destructor calls this too; the flag makes any second call return at once.
    if (m_ended)
        return;
    m_ended = true;
    // A message still being edited is written while its connection is there.
    if (board)
        board->programEnd();
    // Frees the recording device: every capture ends, the engine's with its encoder and cast.
    BASS_RecordFree();
    // The course ends last, after the board has written its message and the recording device is
    // freed.
    course->end();
}

void TForm2wma::btvaiinondaClick()
{
    course->goOnAir();
}

void TForm2wma::setPublishingControls(bool running)
{
    // While running, the point and bitrate are locked with the button face and the caption edit is
    // open with the edit face; when stopped, the reverse.
    const QPalette::ColorRole idle = running ? QPalette::Button : QPalette::Base;
    const QPalette::ColorRole busy = running ? QPalette::Base : QPalette::Button;
    Edit1->setEnabled(!running);
    setFace(Edit1, idle);
    ComboBox1->setEnabled(!running);
    setFace(ComboBox1, idle);
    Edit2->setEnabled(running);
    setFace(Edit2, busy);
}

int TForm2wma::chooseVolumeLine(TAudioMixer& mixer)
{
    const ConsoleLineChoice choice = chooseConsoleLine(mixer);
    {
        // Shown, not written: the bar's own handler must not send the position to a line.
        const QSignalBlocker quiet(scb);
        // The maximum is set before the value, so the value is not clamped to the old range.
        scb->setMaximum(choice.barMaximum);
        scb->setValue(choice.barValue);
    }
    lbvol->setText(choice.label);
    return choice.line;
}

void TForm2wma::setPublishingPoint(const QString& address)
{
    Edit1->setText(address);
}

void TForm2wma::showInputLevel(int position)
{
    // For example, 200 becomes 128 and -5 becomes 0; an unchanged position skips the bar's step.
    const int v = std::clamp(position, ProgressBar1->minimum(), ProgressBar1->maximum());
    if (v == ProgressBar1->value())
        return;
    // ProgressBar1 was created as a LevelBar in buildLayout, which is what makes this cast hold.
    static_cast<LevelBar*>(ProgressBar1)->step(v);
}

void TForm2wma::describeInputLevel(double dbfs)
{
    accessibility::describeLevel(ProgressBar1, dbfs);
}

void TForm2wma::scbChange()
{
    // Without a sign-in or a mixer the bar still moves, but nothing is written to any line.
    if (!m_signIn)
        return;
    TAudioMixer* mixer = m_signIn->mixer();
    if (!mixer)
        return;
    // The label changes only when consoleVolumeBarChanged returns a text.
    if (const auto text =
            consoleVolumeBarChanged(*mixer, m_signIn->volumeLineIndex(), scb->value()))
        lbvol->setText(*text);
}

void TForm2wma::Edit2Change()
{
    course->captionEdited(Edit2->text());
}

void TForm2wma::openPage(const ConsoleCourse::Page& page)
{
    m_ctx.shell.open(this, page.address, page.parameters, page.show);
}

void TForm2wma::BTAPRIPLAYERClick()
{
    // The account read tells the owner of its own failures; whatever else it throws leaves
    // the page unopened, as a failed read does.
    try {
        openPage(course->playerPage());
    } catch (const std::exception& e) {
        qCWarning(lcUi).noquote() << "the player page was not opened:" << e.what();
    }
}

void TForm2wma::BTAUDIOClick()
{
    // The instruction is shown before the command is looked up, so the owner sees it even when no
    // settings program is found.
    m_ctx.run.showMessage(QStringLiteral("DEVI ANDARE NELLA PAGINA DI REGISTRAZIONE SCRITTA IN "
                                         "ALTO ED ABILITARE MISSAGGIO STEREO"));
    const QString command = soundSettingsCommand();
    if (command.isEmpty()) {
        qCWarning(lcUi).noquote() << "no sound settings to open: none of"
                                  << ConsoleCourse::soundSettingsCandidates(QString()).join(", ")
                                  << "is installed";
        m_ctx.run.showMessage(QString::fromUtf8(kNoSoundSettings));
        return;
    }
    qCInfo(lcUi).noquote() << "opening the sound settings:" << command;
    // Runs only with a non-empty command; the empty case has already returned after the log and
    // the message.
    m_ctx.shell.run(command);
}

void TForm2wma::btYouTubeClick()
{
    openPage(course->youtubePage());
}

void TForm2wma::BTPANNELLOSHOUTCASTClick()
{
    openPage(course->panelPage());
}

#include "UfmShoutcast2.h"

#include "accessibility.h"
#include "appconfig.h"
#include "stationprofile.h"
#include "wllog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>
#include <algorithm>

TfmShoutcast2::TfmShoutcast2(AppContext& ctx)
    : TForm(QStringLiteral("fmShoutcast2"), QString()), m_ctx(ctx), m_course(ctx.profile)
{
    buildCastControls(this);
    resize(440, 380);

    // In the layout's note row, below the boxes: it moves none of the controls above it and
    // lies over none at any scale.
    m_captureLostNote = new QLabel(QStringLiteral("Sound server lost - reconnecting"), this);
    m_captureLostNote->setObjectName(QStringLiteral("captureLostNote"));
    QPalette p = m_captureLostNote->palette();
    p.setColor(QPalette::WindowText, Qt::red);
    m_captureLostNote->setPalette(p);
    QFont f = m_captureLostNote->font();
    f.setBold(true);
    m_captureLostNote->setFont(f);
    m_captureLostNote->setWordWrap(true);
    m_captureLostNote->hide();

    // Below the title box, where the layout leaves room: none of its controls moves.
    chk_TitleFromPlayer = new QCheckBox(QStringLiteral("Title from player"), this);
    chk_TitleFromPlayer->setObjectName(QStringLiteral("chk_TitleFromPlayer"));
    chk_Record = new QCheckBox(QStringLiteral("Record"), this);
    chk_Record->setObjectName(QStringLiteral("chk_Record"));
    extraRow->addWidget(chk_TitleFromPlayer);
    extraRow->addWidget(chk_Record);
    extraRow->addStretch();
    noteRow->addWidget(m_captureLostNote);
    connect(chk_TitleFromPlayer, &QCheckBox::toggled, this, [this](bool on) {
        ed_TrackTitle->setReadOnly(on);
        qCInfo(lcUi) << (on ? "Titles come from the music player" : "Titles are typed");
        // The song playing now goes out at once, not at the next track change.
        if (on) {
            m_typingPause->stop();
            if (!m_playerTitle.isEmpty() && m_playerTitle != ed_TrackTitle->text()) {
                ed_TrackTitle->setText(m_playerTitle);
                sendTitle();
            }
        }
    });
    connect(chk_Record, &QCheckBox::toggled, &m_course, &CastCourse::setRecording);
    connect(ed_Name, &QLineEdit::textChanged, this, &TfmShoutcast2::showRecordFolder);

    connect(btn_start, &QPushButton::clicked, this, &TfmShoutcast2::btn_startClick);
    // The flag follows the switch whenever it changes.
    connect(chk_AutoReconnect, &QCheckBox::toggled, this, &TfmShoutcast2::chk_AutoReconnectClick);
    // A typed title goes out when typing pauses or at Enter: listeners never see half a title.
    m_typingPause = new QTimer(this);
    m_typingPause->setSingleShot(true);
    m_typingPause->setInterval(typingPauseMs);
    connect(m_typingPause, &QTimer::timeout, this, &TfmShoutcast2::ed_TrackTitleChange);
    connect(ed_TrackTitle, &QLineEdit::textEdited, m_typingPause, qOverload<>(&QTimer::start));
    connect(ed_TrackTitle, &QLineEdit::returnPressed, this, &TfmShoutcast2::sendTitle);
    connect(LevelTimer, &QTimer::timeout, this, &TfmShoutcast2::LevelTimerTimer);

    // The course always has the settings as the controls show them.
    for (QLineEdit* e : {ed_server, ed_Password, ed_Name, ed_url, ed_genre, ed_desc})
        connect(e, &QLineEdit::textChanged, this, &TfmShoutcast2::pushRequest);
    connect(chk_public, &QCheckBox::toggled, this, &TfmShoutcast2::pushRequest);
    connect(chk_Mp3, &QRadioButton::toggled, this, &TfmShoutcast2::pushRequest);
    connect(cb_Bitrate, &QComboBox::currentIndexChanged, this, &TfmShoutcast2::pushRequest);
    pushRequest();

    bindCourse();
    // A screen reader reads the meter as text.
    connect(&m_course, &CastCourse::levelRead, Pr_level,
            [this](double dbfs) { accessibility::describeLevel(Pr_level, dbfs); });
    FormCreate();
}

TfmShoutcast2::~TfmShoutcast2()
{
    LevelTimer->stop();
    // The course ends its casts and waits for its worker as it goes; it tells the window
    // nothing more.
    m_course.disconnect(this);
}

void TfmShoutcast2::bindCourse()
{
    // The death notices reach the window, which hands them on (see event()).
    m_course.postMessagesTo(this);
    connect(&m_course, &CastCourse::castStarted, this, [this] {
        showRunning(true);
        showRecordFolder();
    });
    connect(&m_course, &CastCourse::castStopped, this, [this] { showRunning(false); });
    connect(&m_course, &CastCourse::startButtonEnabled, btn_start, &QPushButton::setEnabled);
    connect(&m_course, &CastCourse::captureLostChanged, m_captureLostNote, &QLabel::setVisible);
    connect(&m_course, &CastCourse::listenersChanged, this, [this](int count) {
        emit listenersChanged(count);
        setWindowTitle(QStringLiteral("Utenti connessi (%1 listeners)").arg(count));
    });
    connect(&m_course, &CastCourse::attemptFinished, this, &TfmShoutcast2::attemptFinished);
    connect(&m_course, &CastCourse::airStateChanged, this, &TfmShoutcast2::airStateChanged);
    connect(&m_course, &CastCourse::captureLostChanged, this, &TfmShoutcast2::captureLostChanged);
    connect(&m_course, &CastCourse::consoleMeterChanged, this, &TfmShoutcast2::consoleMeterChanged);
    connect(&m_course, &CastCourse::levelRead, this, &TfmShoutcast2::levelRead);
    connect(&m_course, &CastCourse::recordingFailed, this, &TfmShoutcast2::recordingFailed);
    connect(&m_course, &CastCourse::recordingResumed, this, &TfmShoutcast2::recordingResumed);
}

void TfmShoutcast2::showRunning(bool running)
{
    btn_start->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    setSettingsEnabled(!running);
    setTitleBoxEnabled(running);
    if (running)
        LevelTimer->start();
    else
        LevelTimer->stop();
}

void TfmShoutcast2::FormCreate()
{
    m_course.setAutoReconnect(chk_AutoReconnect->isChecked());
    if (!BASS_RecordInit(-1)) {
        qCWarning(lcCast) << "The recording device cannot be opened:" << BASS_LastErrorText();
        close();
    }
    setLevelBarColour(0x000000);
    LevelTimer->start();
}

void TfmShoutcast2::showEvent(QShowEvent* e)
{
    TForm::showEvent(e);
    // The platform shows an empty title as the application's name: until the first listener
    // count the screen gets a blank one, the window's own title staying empty.
    if (windowTitle().isEmpty() && windowHandle())
        windowHandle()->setTitle(QStringLiteral(" "));
    if (!e->spontaneous())
        FormShow();
}

void TfmShoutcast2::FormShow()
{
    if (!se.Active)
        se.SkinFile = m_ctx.config.dataFile(QStringLiteral("skin.sui"));
}

int TfmShoutcast2::bitrate() const
{
    if (cb_Bitrate->currentIndex() < 0)
        return 128;
    bool ok = false;
    const int value = cb_Bitrate->currentText().toInt(&ok);
    return ok ? value : 128;
}

CastRequest TfmShoutcast2::currentRequest() const
{
    CastRequest r;
    r.server = ed_server->text().toUtf8();
    r.password = ed_Password->text().toUtf8();
    r.name = ed_Name->text().toUtf8();
    r.url = ed_url->text().toUtf8();
    r.genre = ed_genre->text().toUtf8();
    r.description = ed_desc->text().toUtf8();
    r.bitrate = bitrate();
    r.mp3 = chk_Mp3->isChecked();
    r.isPublic = chk_public->isChecked();
    return r;
}

void TfmShoutcast2::StartCast()
{
    pushRequest();
    m_course.start();
}

void TfmShoutcast2::StopCast()
{
    m_course.stop();
}

void TfmShoutcast2::btn_startClick()
{
    if (state().CaptureChannel != 0)
        StartCast();
}

void TfmShoutcast2::chk_AutoReconnectClick()
{
    m_course.setAutoReconnect(chk_AutoReconnect->isChecked());
}

void TfmShoutcast2::setPlayerTitle(const QString& title)
{
    if (title.isEmpty())
        return;
    m_playerTitle = title;
    if (!chk_TitleFromPlayer->isChecked())
        return;
    // The title sender below gives the server at most one a second: a player that changes
    // its title hundreds of times a second costs the window only the box's text.
    ed_TrackTitle->setText(title);
    sendTitle();
}

void TfmShoutcast2::sendTitle()
{
    m_typingPause->stop();
    ed_TrackTitleChange();
}

void TfmShoutcast2::ed_TrackTitleChange()
{
    m_course.setTitle(ed_TrackTitle->text().toUtf8());
}

void TfmShoutcast2::LevelTimerTimer()
{
    if (RestartPending && chk_AutoReconnect->isChecked()) {
        StartCast();
        RestartPending = false;
    }
    // The console's bar has a meter of its own (meterTimerTimer).
    m_course.levelTick();
}

QString TfmShoutcast2::recordFolder() const
{
    // The recording's own file tells where it went; before one, the folder the course takes.
    const ShowRecorder& recorder = m_course.recorder();
    const auto files = recorder.files();
    if (!files.empty())
        return QFileInfo(QString::fromStdString(files.back())).absolutePath();
    QString base = m_recordBase;
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (base.isEmpty())
        base = QDir::home().filePath(QStringLiteral("Music"));
    const QString station =
        m_ctx.profile.stationName.isEmpty() ? ed_Name->text() : m_ctx.profile.stationName;
    return QDir(base).filePath(
        QString::fromStdString(ShowRecorder::safeFolderName(station.toStdString())));
}

void TfmShoutcast2::showRecordFolder()
{
    const QString folder = QDir::toNativeSeparators(recordFolder());
    const QString tip =
        QStringLiteral("Records what goes on the air to %1 (a new file at each start)").arg(folder);
    if (chk_Record->toolTip() == tip)
        return;
    chk_Record->setToolTip(tip);
    if (chk_Record->isChecked())
        qCInfo(lcUi).noquote() << "The recordings go to" << folder;
}

void TfmShoutcast2::setConsoleBarForTesting(QProgressBar* bar)
{
    connect(this, &TfmShoutcast2::consoleMeterChanged, bar, [bar](int position) {
        bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
        bar->update();
    });
}

void TfmShoutcast2::setStationFields(const CastStationFields& fields)
{
    ed_server->setText(fields.server);
    ed_Password->setText(fields.password);
    ed_Name->setText(fields.name);
    ed_genre->setText(fields.genre);
    ed_url->setText(fields.url);
    ed_desc->setText(fields.description);
}

void TfmShoutcast2::EncoderNotifyProc(HENCODE handle, DWORD status, void* user)
{
    auto* window = static_cast<TfmShoutcast2*>(user);
    CastCourse::EncoderNotifyProc(handle, status, window ? &window->m_course : nullptr);
}

bool TfmShoutcast2::event(QEvent* e)
{
    const bool handled = TForm::event(e);
    if (CastMessage::isCastMessage(e->type())) {
        m_course.castMessage(static_cast<const CastMessage&>(*e));
        return true;
    }
    return handled;
}

/*
 * Keeps the last maxLines log lines and shows them in a read-only text view. The sink runs on the
 * logging threads: it puts redacted lines in m_pending under m_mutex and posts one queued call per
 * batch. That call starts m_batch, whose timeout runs takePending() on the window's thread to move
 * the lines into m_lines and append them to the view. While hidden, the window only collects;
 * showEvent() rebuilds the view from m_lines.
 */
#include "logwindow.h"

#include "logredaction.h"
#include "wllog.h"

#include <QClipboard>
#include <QColor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

LogWindow::LogWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("Registro"));
    resize(900, 480);
    m_view = new QPlainTextEdit(this);
    m_view->setReadOnly(true);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The view drops its oldest blocks beyond maxLines, the same bound as m_lines.
    m_view->setMaximumBlockCount(maxLines);
    m_view->setFont(QFont(QStringLiteral("monospace")));
    auto* copy = new QPushButton(QStringLiteral("Copia"), this);
    copy->setObjectName(QStringLiteral("btCopia"));
    connect(copy, &QPushButton::clicked, this, &LogWindow::copyAll);
    auto* close = new QPushButton(QStringLiteral("Chiudi"), this);
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(copy);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
    layout->addLayout(buttons);
    m_batch.setSingleShot(true);
    m_batch.setInterval(batchInterval);
    connect(&m_batch, &QTimer::timeout, this, &LogWindow::takePending);

    // Runs on the thread that logs, with the logger's lock held: only queue and post.
    m_sink = wllog::addSink([this](const wllog::Line& line) {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(
            {redactLogLine(line.formatted), line.type != QtDebugMsg && line.type != QtInfoMsg});
        // Pending lines are capped too, so a flood while the window's thread is busy costs bounded
        // memory.
        if (m_pending.size() > static_cast<size_t>(maxLines))
            m_pending.pop_front();
        // m_posted allows one queued call until takePending() takes the batch; later lines just
        // join it.
        if (!m_posted) {
            m_posted = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Started but never restarted, so a steady flow is shown every batchInterval
                    // instead of being held back.
                    if (!m_batch.isActive())
                        m_batch.start();
                },
                Qt::QueuedConnection);
        }
    });
}

LogWindow::~LogWindow()
{
    wllog::removeSink(m_sink);
}

void LogWindow::takePending()
{
    // Stopped because showEvent() and copyAll() also call this outside the timer.
    m_batch.stop();
    std::deque<Entry> fresh;
    {
        std::lock_guard lock(m_mutex);
        fresh.swap(m_pending);
        m_posted = false;
    }
    for (Entry& l : fresh) {
        m_lines.push_back(std::move(l));
        if (m_lines.size() > static_cast<size_t>(maxLines))
            m_lines.pop_front();
    }
    if (!isVisible())
        return; // filled when shown
    QScrollBar* bar = m_view->verticalScrollBar();
    // The view follows new lines only when it was already scrolled to the end; otherwise the
    // reader's place is kept.
    const bool atEnd = bar->value() == bar->maximum();
    // Appends just this batch's lines; the view drops its own oldest blocks.
    appendLast(std::min(fresh.size(), m_lines.size()));
    if (atEnd)
        bar->setValue(bar->maximum());
}

void LogWindow::refill()
{
    m_view->clear();
    appendLast(m_lines.size());
    m_view->verticalScrollBar()->setValue(m_view->verticalScrollBar()->maximum());
}

void LogWindow::appendLast(size_t count)
{
    if (count == 0)
        return;
    QTextCharFormat plain;
    QTextCharFormat alert;
    alert.setForeground(QColor(0xb0, 0x00, 0x20));
    // One block a line, as plain text: never read as markup.
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // An empty document already holds one empty block, which the first line fills instead of
    // leaving a blank line on top.
    bool first = m_view->document()->isEmpty();
    for (size_t i = m_lines.size() - count; i < m_lines.size(); ++i) {
        if (!first)
            cursor.insertBlock();
        first = false;
        cursor.insertText(m_lines[i].text, m_lines[i].alert ? alert : plain);
    }
    cursor.endEditBlock();
}

void LogWindow::showEvent(QShowEvent* event)
{
    takePending();
    // refill() clears the view and rebuilds it from m_lines, whatever takePending() appended.
    refill();
    QWidget::showEvent(event);
}

void LogWindow::showWindow()
{
    show();
    raise();
    activateWindow();
}

QStringList LogWindow::lines() const
{
    QStringList all;
    all.reserve(static_cast<qsizetype>(m_lines.size()));
    for (const Entry& e : m_lines)
        all.append(e.text);
    return all;
}

void LogWindow::copyAll()
{
    // Pending lines are taken first so the copy holds everything logged so far; the trailing
    // newline ends the last line.
    takePending();
    QGuiApplication::clipboard()->setText(lines().join(QLatin1Char('\n')) + QLatin1Char('\n'));
    qCInfo(lcUi, "Log window: %d lines copied", static_cast<int>(m_lines.size()));
}

#pragma once
// The log window ("Registro"): the last lines of the program's log, newest last, warnings and
// errors in red, with "Copia" to copy them all. It collects from its creation, shown or not;
// lines reach it from the logging threads by a queued call, masked by redactLogLine(), and
// are shown in batches, at most one every batchInterval: a flood of lines costs the window
// a few short updates a second, never a freeze.
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <deque>
#include <mutex>

class QPlainTextEdit;

class LogWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxLines = 1000;
    static constexpr std::chrono::milliseconds batchInterval{100};

    explicit LogWindow(QWidget* parent = nullptr);
    ~LogWindow() override;

    // Shows the window (Ctrl+L on the console, the tray's menu) and brings it to the front.
    void showWindow();
    // The lines it holds, oldest first.
    QStringList lines() const;
    // Copies every line to the clipboard ("Copia").
    void copyAll();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Entry {
        QString text;
        bool alert = false; // a warning or worse: shown in red
    };

    void takePending();
    void refill();
    // Appends the last count lines held to the view, in one edit.
    void appendLast(size_t count);

    int m_sink = 0;
    std::mutex m_mutex; // guards the two below, written by the logging threads
    std::deque<Entry> m_pending;
    bool m_posted = false;

    std::deque<Entry> m_lines;
    QTimer m_batch; // the next batch of lines is shown when it fires
    QPlainTextEdit* m_view;
};

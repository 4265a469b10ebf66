#pragma once
// What the message handler (wllog.h) does to every line before it goes anywhere (standard
// error, the journal, the log window and file).
//
// The line is made safe to read: control characters and the invisible marks that reorder or
// hide text (bidirectional overrides and isolates, zero-width characters) are shown as escapes
// ("\n", "\u202E"), so a music player's title can neither forge a line nor disguise one; a
// text longer than maxTextChars is cut with an ellipsis.
//
// A line repeated soon after (the same level, category and text) is held back and counted;
// one summary line tells how many times it came and when it came last: when a new line of
// the same category comes, when its period passes (the first after a minute, each next one
// twice as late, up to two hours), and at flushRepeats(). A night of the same failure every
// few seconds leaves a handful of lines, and the start of the trouble stays in the log.
#include <QString>
#include <chrono>
#include <functional>

namespace wllog {

// The longest text of one line, in UTF-16 units, before it is cut.
inline constexpr int maxTextChars = 1000;

// text with control characters and invisible reordering marks shown as escapes, cut to
// maxTextChars with an ellipsis.
QString sanitize(const QString& text);

// Writes the summary of every line held back as a repeat (the end of the run, a log file
// that closes).
void flushRepeats();

// The clock that times repeats: the steady clock, or a simulated one (the tests; an empty
// function: the steady clock again).
void setRepeatClock(std::function<std::chrono::steady_clock::time_point()> now);

} // namespace wllog

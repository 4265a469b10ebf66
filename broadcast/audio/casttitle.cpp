/*
 * Sends title updates to the server's admin HTTP interface from a thread of its own. set stores
 * the latest title and wakes the thread. run takes that title, spaces requests at least
 * minIntervalMs apart, and reports each request's outcome through the callback. Only the latest
 * pending title is ever sent. stop ends the thread and sets the cancel flag that run's requests
 * carry; the destructor calls stop.
 */
#include "casttitle.h"
#include "caststats.h"
#include "casttext.h"
#include "titletext.h"
#include "wllog.h"

TitleSender::TitleSender(CastAddress address, std::string password, OutcomeFn onOutcome)
    : m_address(std::move(address)), m_password(std::move(password)),
      m_onOutcome(std::move(onOutcome))
{
    // The thread starts in the constructor body, after every member has been initialised, because
    // run reads them.
    m_thread = std::thread([this] { run(); });
}

TitleSender::~TitleSender()
{
    stop();
}

void TitleSender::set(const std::string& title)
{
    {
        std::lock_guard lock(m_mutex);
        // Titles set after stop are dropped.
        if (m_quit)
            return;
        // Replaces any title not sent yet, so updates that arrive close together collapse into the
        // last one.
        m_pending = title;
    }
    m_cv.notify_all();
}

void TitleSender::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    // m_cancel is the flag handed to httpGet in run. Once it is set, run returns after the request
    // without reporting an outcome.
    m_cancel.store(true);
    m_cv.notify_all();
    // Serialises concurrent stop calls, so at most one of them joins. The join is skipped when
    // stop runs on the sender's own thread, for example from the outcome callback, because a
    // thread cannot join itself.
    std::lock_guard lock(m_stopMutex);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

std::string TitleSender::requestPath(const CastAddress& a, const std::string& password,
                                     const std::string& typed)
{
    // Players show what the server keeps: typographic punctuation would become '?' (single
    // bytes) or an HTML entity (a mount of the default charset).
    // Nor may a title end the ICY field it travels in and forge the fields after it.
    const std::string title = withoutFieldEnd(withPlainPunctuation(typed));
    // SHOUTcast carries the password in the query and takes Latin-1 text. Icecast gets UTF-8 with
    // a charset parameter and authenticates as the "source" user.
    if (a.shoutcast) {
        // A SHOUTcast server takes its title as single bytes.
        std::string text = casttext::utf8ToLatin1(casttext::cleanTitle(title, std::string::npos));
        if (text.size() > casttext::maxTitleBytes)
            text.resize(casttext::maxTitleBytes);
        return "/admin.cgi?mode=updinfo&pass=" + urlEncode(password) +
               "&mount=" + urlEncode(a.mount) + "&song=" + urlEncode(text);
    }
    return "/admin/metadata?mode=updinfo&mount=" + urlEncode(a.mount) +
           "&charset=UTF-8&song=" + urlEncode(casttext::cleanTitle(title));
}

void TitleSender::run()
{
    std::optional<std::chrono::steady_clock::time_point> lastAsked;
    for (;;) {
        std::string title;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_quit || m_pending; });
            // At most one update per interval: what comes meanwhile collapses into the latest,
            // which goes out when the interval is over.
            if (lastAsked)
                m_cv.wait_until(lock, *lastAsked + std::chrono::milliseconds(minIntervalMs),
                                [this] { return m_quit; });
            // Checked after both waits, so a stop during the spacing wait ends the thread without
            // sending the pending title.
            if (m_quit)
                return;
            title = std::move(*m_pending);
            m_pending.reset();
        }
        const std::string path = requestPath(m_address, m_password, title);
        std::string why;
        const auto askedAt = std::chrono::steady_clock::now();
        // The interval counts from the start of the previous request, so a request that took the
        // whole interval lets the next one go at once.
        lastAsked = askedAt;
        const auto answer = m_address.shoutcast
                                ? httpGet(m_address.host, m_address.port, path, "", "",
                                          updateTimeoutMs, &why, &m_cancel)
                                : httpGet(m_address.host, m_address.port, path, "source",
                                          m_password, updateTimeoutMs, &why, &m_cancel);
        if (m_cancel.load())
            return;
        // The callback learns only whether any answer came and when the request was made, not the
        // HTTP status.
        if (m_onOutcome)
            m_onOutcome(answer.has_value(), askedAt);
        if (answer && answer->status >= 200 && answer->status < 300) {
            ++m_sent;
            continue;
        }
        // A failed title is logged and dropped, not retried. Only a newer title makes the thread
        // send again.
        ++m_failed;
        if (answer)
            why = "the server answered " + std::to_string(answer->status);
        qCWarning(lcCast).noquote()
            << QStringLiteral("title update to %1:%2%3 abandoned: %4")
                   .arg(QString::fromStdString(m_address.host))
                   .arg(m_address.port)
                   .arg(QString::fromStdString(m_address.mount), QString::fromStdString(why));
    }
}

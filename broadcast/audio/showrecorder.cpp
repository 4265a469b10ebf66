/*
 * Records the encoded MP3 stream into time-named files in a folder, one after another, from a
 * writer thread of its own. Any thread hands over pieces with write(); they wait in a bounded
 * queue under m_mutex, and run() takes them one at a time. take() follows the MPEG frames across
 * pieces, so that each new file starts at a frame header. A failed write or open closes the file
 * and pauses. The thread then checks the folder's free space at growing intervals and resumes in a
 * new file at the next frame.
 */
#include "showrecorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// write() drops a whole piece, never a part of one, once it would pass this bound; m_dropped
// counts those bytes.
constexpr std::size_t maxQueued = 4u << 20; // about four minutes at 128 kbit/s

// The length of the MPEG audio frame whose header is h[0..3], 0 when it is none.
std::size_t frameLength(const unsigned char* h)
{
    // Eleven set sync bits after 0xFF; anything else is no header, and the caller moves on one
    // byte.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (h[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (h[1] >> 1) & 3;   // 1 Layer III
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    // Version 1 is reserved, only Layer III is followed, and bitrate indexes 0 and 15 and rate
    // index 3 have no fixed length, so each counts as no header.
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;
    static constexpr int v1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr int v2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int rates[] = {44100, 48000, 32000};
    const int kbps = version == 3 ? v1[bitrateIndex] : v2[bitrateIndex];
    int rate = rates[rateIndex];
    if (version == 2)
        rate /= 2;
    else if (version == 0)
        rate /= 4;
    const int perFrame = version == 3 ? 144 : 72;
    // For example, MPEG-1 at 128 kbit/s and 44100 Hz without padding: 144 * 128 * 1000 / 44100 =
    // 417 bytes, the integer division dropping the fraction.
    const int bytes = perFrame * kbps * 1000 / rate + padding;
    return static_cast<std::size_t>(bytes);
}

} // namespace

ShowRecorder::~ShowRecorder()
{
    stop();
}

std::string ShowRecorder::fileNameFor(std::chrono::system_clock::time_point t)
{
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&tt, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S.mp3", &local);
    return buf;
}

// Station names containing "/" or "\" cannot make a subfolder. Leading dots and spaces go too, so
// ".." becomes empty and falls back to the fixed name.
std::string ShowRecorder::safeFolderName(const std::string& station)
{
    std::string out;
    for (unsigned char c : station) {
        if (c == '/' || c == '\\' || c < 0x20)
            out += '-';
        else
            out += static_cast<char>(c);
    }
    const auto first = out.find_first_not_of(". ");
    out = first == std::string::npos ? std::string() : out.substr(first);
    if (out.size() > maxNameBytes) {
        // Cut before the character that would not fit whole (UTF-8 continuation bytes are
        // 10xxxxxx).
        std::size_t cut = maxNameBytes;
        // out[cut] exists because the size is above maxNameBytes; stepping back over continuation
        // bytes leaves the cut at the first byte of a character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out.empty() ? std::string("Stazione") : out;
}

bool ShowRecorder::start(Options options)
{
    stop();
    m_options = std::move(options);
    std::string why;
    {
        std::lock_guard lock(m_mutex);
        m_error.clear();
        m_files.clear();
        m_quit = false;
        m_queue.clear();
        m_queued = 0;
    }
    m_frameSkip = 0;
    m_header.clear();
    m_waiting = false;
    m_roomAgain = false;
    m_retryPause = m_options.firstRetry;
    // The first file is opened on the calling thread, so a folder that cannot be made or a file
    // that cannot be created fails start() itself.
    if (!openNext(&why)) {
        std::lock_guard lock(m_mutex);
        m_error = why;
        return false;
    }
    m_recording = true;
    // m_recording is set before the thread starts, so write() accepts data from then on.
    m_thread = std::thread([this] { run(); });
    return true;
}

void ShowRecorder::write(const unsigned char* data, std::size_t bytes)
{
    // While it waits, the stream still goes to the writer, which follows its frames.
    if ((!m_recording.load() && !m_waiting.load()) || bytes == 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        // With 4 MiB already queued, even a one-byte piece is refused until the writer catches up.
        if (m_queued + bytes > maxQueued) {
            m_dropped += bytes;
            return;
        }
        m_queue.emplace_back(data, data + bytes);
        m_queued += bytes;
    }
    m_cv.notify_one();
}

void ShowRecorder::stop()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_one();
        // The join waits until the queue is written out, because run() leaves only when the queue
        // is empty and m_quit is set.
        m_thread.join();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_recording = false;
    m_waiting = false;
}

std::string ShowRecorder::error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

std::vector<std::string> ShowRecorder::files() const
{
    std::lock_guard lock(m_mutex);
    return m_files;
}

bool ShowRecorder::openNext(std::string* error)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    std::error_code ec;
    // Made again for each file, so a folder removed while recording is recreated at the next
    // rotation.
    std::filesystem::create_directories(m_options.folder, ec);
    if (ec) {
        *error = "cannot make " + m_options.folder + ": " + ec.message();
        return false;
    }
    const auto now = std::chrono::system_clock::now();
    std::string path = (std::filesystem::path(m_options.folder) / fileNameFor(now)).string();
    // Two files in the same second (a quick restart) get a suffix, never the same file.
    for (int n = 2; std::filesystem::exists(path, ec); ++n) {
        std::string name = fileNameFor(now);
        // The suffix goes before the four characters of ".mp3", making "name.mp3" into "name
        // (2).mp3", then "name (3).mp3".
        name.insert(name.size() - 4, " (" + std::to_string(n) + ")");
        path = (std::filesystem::path(m_options.folder) / name).string();
    }
    // O_EXCL makes the open fail rather than overwrite a file that appeared after the exists()
    // check.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    m_fileStart = std::chrono::steady_clock::now();
    m_fileBytes = 0;
    std::lock_guard lock(m_mutex);
    m_files.push_back(path);
    return true;
}

bool ShowRecorder::writeAll(const unsigned char* data, std::size_t bytes, std::string* error)
{
    while (bytes > 0) {
        // Short writes are continued, and EINTR is retried. m_fileBytes is what rotation and
        // pause() use to tell an empty file.
        const ssize_t n = ::write(m_fd, data, bytes);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("cannot write the recording: ") + std::strerror(errno);
            return false;
        }
        data += n;
        bytes -= static_cast<std::size_t>(n);
        m_fileBytes += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t ShowRecorder::nextFrameStart(const unsigned char* data, std::size_t bytes)
{
    // The result is the offset of the first frame header in the piece, or bytes when none starts
    // there. m_frameSkip carries the rest of a frame into the next piece. For example, 417-byte
    // frames in a 1000-byte piece starting at a header give 0, with 251 bytes still to skip next
    // time.
    std::size_t i = 0;
    std::size_t found = bytes;
    // A header that began in the previous piece.
    if (!m_header.empty()) {
        while (m_header.size() < 4 && i < bytes)
            m_header.push_back(data[i++]);
        if (m_header.size() < 4)
            return bytes;
        const std::size_t len = frameLength(m_header.data());
        m_header.clear();
        m_frameSkip = len > 4 ? len - 4 : 0;
    }
    while (i < bytes) {
        if (m_frameSkip > 0) {
            const std::size_t step = std::min(m_frameSkip, bytes - i);
            m_frameSkip -= step;
            i += step;
            continue;
        }
        // A possible header cut off at the piece's end is kept in m_header and completed from the
        // next piece; it counts as a frame start here.
        if (bytes - i < 4) {
            if (data[i] == 0xFF) {
                if (found == bytes)
                    found = i;
                m_header.assign(data + i, data + bytes);
                return found;
            }
            ++i;
            continue;
        }
        const std::size_t len = frameLength(data + i);
        if (len == 0) {
            ++i; // lost: look for the next sync
            continue;
        }
        if (found == bytes)
            found = i;
        // The whole frame, its four header bytes included, is skipped from i.
        m_frameSkip = len;
    }
    return found;
}

void ShowRecorder::run()
{
    for (;;) {
        std::vector<unsigned char> piece;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [this] { return m_quit || !m_queue.empty(); };
            // While waiting for room, the thread also wakes at m_retryAt with no data, so that the
            // free-space check happens on time.
            if (m_waiting && !m_roomAgain)
                m_cv.wait_until(lock, m_retryAt, ready);
            else
                m_cv.wait(lock, ready);
            if (m_queue.empty() && m_quit)
                break; // quit, all written
            if (!m_queue.empty()) {
                piece = std::move(m_queue.front());
                m_queue.pop_front();
                m_queued -= piece.size();
            }
        }
        if (m_waiting && !m_roomAgain && std::chrono::steady_clock::now() >= m_retryAt) {
            // Room again? Without a look at the folder (gone, say), the next file tells.
            struct statvfs fs {};
            // When statvfs fails, this counts as room; the next openNext() then reports what is
            // really wrong.
            m_roomAgain = ::statvfs(m_options.folder.c_str(), &fs) != 0 ||
                          std::uint64_t(fs.f_bavail) * fs.f_frsize >= m_options.resumeFreeBytes;
            if (!m_roomAgain) {
                m_retryAt = std::chrono::steady_clock::now() + m_retryPause;
                // The pause doubles at each failed check, up to longestRetry, and start() and a
                // resume reset it to firstRetry.
                m_retryPause = std::min(m_retryPause * 2, m_options.longestRetry);
            }
        }
        if (!piece.empty())
            take(piece);
    }
}

void ShowRecorder::take(const std::vector<unsigned char>& piece)
{
    std::string why;
    // The frame state advances for every piece, even one that is dropped, so the frame boundaries
    // stay known while waiting.
    const std::size_t cut = nextFrameStart(piece.data(), piece.size());
    if (m_waiting) {
        // Resuming needs room and a frame header in this piece; until both are there, every byte
        // is dropped.
        if (!m_roomAgain || cut == piece.size()) {
            m_dropped += piece.size();
            return;
        }
        m_roomAgain = false;
        if (!openNext(&why)) {
            m_dropped += piece.size();
            pause(why);
            return;
        }
        // Bytes before the first header are dropped, so the new file begins with a whole frame.
        m_dropped += cut;
        m_waiting = false;
        m_recording = true;
        m_retryPause = m_options.firstRetry;
        {
            std::lock_guard lock(m_mutex);
            m_error.clear();
        }
        // The callback gets the path of the file just opened.
        if (m_options.onResume)
            m_options.onResume(files().back());
        if (!writeAll(piece.data() + cut, piece.size() - cut, &why))
            pause(why);
        return;
    }
    std::size_t from = 0;
    const auto rotateAfter = std::max(m_options.rotateEvery, std::chrono::milliseconds(1));
    // A file that has nothing yet (the stream came late) is not left empty.
    if (std::chrono::steady_clock::now() - m_fileStart >= rotateAfter && cut < piece.size() &&
        m_fileBytes + cut > 0) {
        // The rest of the old file's frame goes into it before the switch, so neither file holds a
        // partial frame at the cut.
        if (!writeAll(piece.data(), cut, &why) || !openNext(&why)) {
            pause(why);
            return;
        }
        from = cut;
    }
    if (!writeAll(piece.data() + from, piece.size() - from, &why))
        pause(why);
}

void ShowRecorder::pause(const std::string& why)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        // A file that got nothing (a full disk at its first frame) is not left behind.
        if (m_fileBytes == 0) {
            std::lock_guard lock(m_mutex);
            // The empty file is the newest one in m_files, since openNext() appends each path.
            if (!m_files.empty()) {
                ::unlink(m_files.back().c_str());
                m_files.pop_back();
            }
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_error = why;
    }
    m_roomAgain = false;
    // pause() schedules the retry at the current pause, then doubles the pause for the next
    // failure.
    m_retryAt = std::chrono::steady_clock::now() + m_retryPause;
    m_retryPause = std::min(m_retryPause * 2, m_options.longestRetry);
    // With m_recording false, write() keeps accepting data only because m_waiting is set next.
    const bool wasRecording = m_recording.exchange(false);
    m_waiting = true;
    // Told once for each stop; a failed try to go on is not a new one.
    if (wasRecording && m_options.onFailure)
        m_options.onFailure(why);
}

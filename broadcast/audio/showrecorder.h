#pragma once
// A copy of the show: the MP3 stream that goes to the server, written as it goes into files
// of a folder, a new file at each start and every hour, each cut at a frame
// boundary. Writing happens on a thread of its own: a slow or full disk never holds up the
// stream. A write that fails (a full disk, a folder gone) pauses the recording: the stream
// meanwhile is not kept, the folder is looked at again after a pause that grows to
// longestRetry, and once it has room again the recording goes on in a new file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ShowRecorder {
public:
    struct Options {
        std::string folder; // e.g. ~/Music/<station>; made when missing
        std::chrono::milliseconds rotateEvery{std::chrono::hours(1)}; // a new file after this
        // The pauses between looks at a folder that could not be written.
        std::chrono::milliseconds firstRetry{std::chrono::seconds(2)};
        std::chrono::milliseconds longestRetry{std::chrono::minutes(1)};
        // The room a folder must have again before the recording goes on (about a minute).
        std::uint64_t resumeFreeBytes = 1u << 20;
        // Called on the writer thread when the recording stops by itself (full disk, folder
        // not writable), with the reason; once for each stop.
        std::function<void(const std::string& reason)> onFailure;
        // Called on the writer thread when it goes on after a stop, with the new file.
        std::function<void(const std::string& file)> onResume;
    };

    ShowRecorder() = default;
    ~ShowRecorder(); // stop()
    ShowRecorder(const ShowRecorder&) = delete;
    ShowRecorder& operator=(const ShowRecorder&) = delete;

    // Opens the first file. False, with error(), when the folder or file cannot be made.
    bool start(Options options);
    // Hands encoded bytes over (any thread); never blocks on the disk. Past a bound of
    // unwritten data (a stalled disk) the newest bytes are dropped and counted.
    void write(const unsigned char* data, std::size_t bytes);
    // Writes what is queued, closes the file and joins the writer.
    void stop();

    // Writing a file now.
    bool isRecording() const { return m_recording.load(); }
    // Stopped by a failure, waiting for the folder to take the recording again.
    bool isWaiting() const { return m_waiting.load(); }
    std::string error() const;
    // The files written so far, oldest first.
    std::vector<std::string> files() const;
    std::size_t droppedBytes() const { return m_dropped.load(); }

    // A file name for a show started at t: "2026-12-10 21.30.00.mp3" in local time.
    static std::string fileNameFor(std::chrono::system_clock::time_point t);
    // A folder name made of a station's name (UTF-8): no separators, no leading dots, never
    // empty, at most maxNameBytes bytes, cut between characters.
    static std::string safeFolderName(const std::string& station);
    static constexpr std::size_t maxNameBytes = 255; // a name in a Linux file system

private:
    void run();
    // Writes a piece of the stream: rotation, a stop, the resume after one.
    void take(const std::vector<unsigned char>& piece);
    // The recording stops on a failure, and is tried again later.
    void pause(const std::string& why);
    bool openNext(std::string* error);
    bool writeAll(const unsigned char* data, std::size_t bytes, std::string* error);
    // Offset in data of the first frame that starts there, if any; follows frames across
    // calls so that a cut never splits one.
    std::size_t nextFrameStart(const unsigned char* data, std::size_t bytes);

    Options m_options;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::vector<unsigned char>> m_queue;
    std::size_t m_queued = 0;
    bool m_quit = false;
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_waiting{false};
    std::atomic<std::size_t> m_dropped{0};
    std::string m_error;
    std::vector<std::string> m_files;
    // Writer thread only.
    int m_fd = -1;
    std::size_t m_fileBytes = 0;
    std::chrono::steady_clock::time_point m_fileStart{};
    std::chrono::steady_clock::time_point m_retryAt{};
    std::chrono::milliseconds m_retryPause{};
    bool m_roomAgain = false;            // the folder has room: the next frame starts a new file
    std::size_t m_frameSkip = 0;         // bytes left of the frame in progress
    std::vector<unsigned char> m_header; // a frame header split between two writes
};

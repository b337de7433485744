// The one thread that takes the feed server's log to the console. Threads
// that serve clients or the library only queue their line and go on: a
// console that stops reading (standard output into a pipe that a service
// manager or a log shipper no longer empties) must not stop them. The queue
// is bounded; a line that finds it full is dropped and counted, and once the
// console takes lines again the count goes out as a line of its own, in the
// place where the lines went missing.
//
// Lines are written in batches: a line that finds the writer waiting wakes
// it, and the writer then lets lines gather for a short window (or until
// enough have come) before it writes them all at once. Under load that is
// one wake-up per window instead of one per line, and a line never waits
// longer than the window for a quiet queue.
#ifndef QUORVEX_FEED_LOG_WRITER_H
#define QUORVEX_FEED_LOG_WRITER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

class LogWriter {
public:
    // About ten thousand request and response lines: a burst passes whole,
    // and a console that has stopped costs no more than this.
    static constexpr std::size_t kDefaultMaxQueuedBytes = 1024 * 1024;
    // How long the writer keeps writing what is queued once asked to stop.
    static constexpr std::chrono::milliseconds kDefaultFinalFlushTime{2000};
    // How long lines gather after a wake before they are written, and the
    // queued bytes that end the gathering at once.
    static constexpr std::chrono::microseconds kDefaultGatherTime{1000};
    static constexpr std::size_t kDefaultGatherBytes = 64 * 1024;

    // Writes to the descriptor `fd`, which stays open and is not owned. At
    // most `maxQueuedBytes` wait at a time, counting the part of a batch that
    // the console has not yet taken. Lines gather for `gatherTime` after a
    // wake, or until `gatherBytes` are queued.
    explicit LogWriter(int fd, std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes,
                       std::chrono::milliseconds finalFlushTime = kDefaultFinalFlushTime,
                       std::chrono::microseconds gatherTime = kDefaultGatherTime,
                       std::size_t gatherBytes = kDefaultGatherBytes);
    // Stops (see Stop).
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues `text`, one or more whole lines, behind everything queued before
    // it; never waits for the console, and wakes the writer only when it
    // waits for a first line or gathers and `text` fills the batch. False
    // when it was dropped: the queue had no room for it, or the writer is
    // stopping.
    bool Post(const std::string& text);

    // Writes what is still queued, for at most the final flush time even when
    // the console takes nothing, then ends the writer thread. Lines posted
    // later are dropped. Lines given up when the time runs out count as
    // dropped. Not to be called from two threads at once.
    void Stop();

    // Lines dropped since the start.
    unsigned long long DroppedLines() const;

    // The line that reports `lines` dropped lines.
    static std::string DropNotice(unsigned long long lines);

private:
    void Run();
    // Called with the lock held: lets lines join the queued ones until the
    // gather time has passed, enough bytes are queued, or a stop comes.
    void Gather(std::unique_lock<std::mutex>& lock);
    // Writes all of `batch`, counting the bytes written in `done`; false when
    // the descriptor failed or the final flush time ran out first.
    bool WriteBatch(const std::string& batch, std::size_t& done);
    // Waits until the descriptor takes bytes, or until stopping and the final
    // flush time has run out (false).
    bool WaitUntilWritable();
    // Called with the lock held: the bytes that wait, and the drop notice
    // queued when there is room for it.
    std::size_t QueuedBytes() const { return m_queued.size() + m_unwrittenBatchBytes; }
    void QueueDropNoticeIfRoom();

    int m_ownFd;        // a non-blocking open file of the same pipe or device, or -1 (closed by Stop)
    const int m_fd;     // written to
    const bool m_bSocket;  // m_fd is a socket: sent to without waiting
    const std::size_t m_maxQueuedBytes;
    const std::chrono::milliseconds m_finalFlushTime;
    const std::chrono::microseconds m_gatherTime;
    const std::size_t m_gatherBytes;
    int m_wake[2] = {-1, -1};  // a byte written here wakes a writer that waits for the descriptor

    mutable std::mutex m_mutex;
    std::condition_variable m_queuedOrStopping;
    std::string m_queued;                       // lines not yet taken by the writer thread
    std::size_t m_unwrittenBatchBytes = 0;      // of the batch the writer thread writes
    unsigned long long m_droppedSinceNotice = 0;
    unsigned long long m_droppedTotal = 0;
    bool m_bStopping = false;
    bool m_bWaitingForLines = false;  // the writer waits for a first line
    bool m_bGathering = false;        // the writer lets lines gather
    std::chrono::steady_clock::time_point m_flushDeadline;

    std::thread m_thread;
};

#endif

#include "LogWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace {

// A descriptor that polls writable takes a write of this size without
// blocking (a pipe reports room once a page of it is free, and a write of
// up to PIPE_BUF is never split). The writer writes no more at a time, so it
// waits only in poll, where a stop can reach it.
const std::size_t kWriteChunk = PIPE_BUF;

const char kDropNoticeStart[] = "[log] lines dropped while standard output did not keep up: ";

// The size of DropNotice(lines), without building it (it is asked for on
// every line while lines are being dropped).
std::size_t DropNoticeSize(unsigned long long lines) {
    std::size_t digits = 1;
    for (; lines >= 10; lines /= 10) ++digits;
    return sizeof kDropNoticeStart - 1 + digits + 1;
}

// The bytes of `batch` from `from` on for one write: at most kWriteChunk,
// ending with a whole line where one ends within them, so that a console
// left at the final flush time holds whole lines.
std::size_t ChunkSize(const std::string& batch, std::size_t from) {
    const std::size_t most = std::min(kWriteChunk, batch.size() - from);
    if (most == batch.size() - from) return most;
    const std::string::size_type lineEnd = batch.rfind('\n', from + most - 1);
    return lineEnd != std::string::npos && lineEnd >= from ? lineEnd + 1 - from : most;
}

// What a batch lost when only `done` bytes of it were written: its lines
// not wholly written, and the drops that its unwritten notices reported.
struct Lost {
    unsigned long long lines = 0;
    unsigned long long reportedDrops = 0;
};
Lost LostOf(const std::string& batch, std::size_t done) {
    Lost lost;
    const std::string::size_type lastWritten = done == 0 ? std::string::npos : batch.rfind('\n', done - 1);
    std::size_t at = lastWritten == std::string::npos ? 0 : lastWritten + 1;
    const std::size_t prefix = sizeof kDropNoticeStart - 1;
    while (at < batch.size()) {
        std::string::size_type end = batch.find('\n', at);
        if (end == std::string::npos) end = batch.size();
        if (batch.compare(at, prefix, kDropNoticeStart) == 0) {
            lost.reportedDrops += std::strtoull(batch.c_str() + at + prefix, nullptr, 10);
        } else {
            ++lost.lines;
        }
        at = end + 1;
    }
    return lost;
}

// A pipe or a socket that reports room may still have none by the time of
// the write when another process (or our own standard error) writes into it
// too, and a terminal (or any other character device) that reports room
// takes a write only whole, however little room it had: a blocking write
// there could not be reached by a stop. So a pipe or a character device is
// written through an open file of our own that does not block, leaving the
// flags of the descriptor we were given alone (a terminal's standard output
// usually shares them with standard input): /proc gives one for the same
// pipe or device, and a terminal's name does where /proc is not there. -1
// for anything else, or when no such file can be opened. (A socket, such as
// a service manager's journal, is sent to without waiting instead; a
// regular file never blocks.)
int NonBlockingEnd(int fd) {
    struct stat given;
    if (::fstat(fd, &given) != 0 || !(S_ISFIFO(given.st_mode) || S_ISCHR(given.st_mode))) return -1;
#ifdef TIOCGPTN
    // A pseudo-terminal's controlling end opened anew would be a new terminal.
    unsigned int terminalNumber = 0;
    if (S_ISCHR(given.st_mode) && ::ioctl(fd, TIOCGPTN, &terminalNumber) == 0) return -1;
#endif
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags);
    char terminal[PATH_MAX];
    if (own < 0 && ::isatty(fd) && ::ttyname_r(fd, terminal, sizeof terminal) == 0) own = ::open(terminal, flags);
    // Only the very pipe or device we were given will do.
    struct stat opened;
    if (own >= 0 && (::fstat(own, &opened) != 0 || opened.st_mode != given.st_mode ||
                     opened.st_rdev != given.st_rdev || opened.st_ino != given.st_ino)) {
        ::close(own);
        return -1;
    }
    return own;
}

bool IsSocket(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

unsigned long long LinesIn(const std::string& text) {
    const long count = std::count(text.begin(), text.end(), '\n');
    return count > 0 ? static_cast<unsigned long long>(count) : 1;
}

}  // namespace

LogWriter::LogWriter(int fd, std::size_t maxQueuedBytes, std::chrono::milliseconds finalFlushTime,
                     std::chrono::microseconds gatherTime, std::size_t gatherBytes)
    : m_ownFd(NonBlockingEnd(fd)),
      m_fd(m_ownFd >= 0 ? m_ownFd : fd),
      m_bSocket(IsSocket(fd)),
      m_maxQueuedBytes(maxQueuedBytes),
      m_finalFlushTime(finalFlushTime),
      m_gatherTime(gatherTime),
      m_gatherBytes(gatherBytes) {
    if (::pipe(m_wake) != 0) throw std::system_error(errno, std::generic_category(), "log writer wake-up pipe");
    for (int end : m_wake) ::fcntl(end, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_wake[1], F_SETFL, O_NONBLOCK);
    m_thread = std::thread(&LogWriter::Run, this);
}

LogWriter::~LogWriter() {
    Stop();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string LogWriter::DropNotice(unsigned long long lines) {
    return std::string(kDropNoticeStart) + std::to_string(lines) + "\n";
}

bool LogWriter::Post(const std::string& text) {
    if (text.empty()) return true;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::size_t notice = m_droppedSinceNotice != 0 ? DropNoticeSize(m_droppedSinceNotice) : 0;
        if (m_bStopping || QueuedBytes() + notice + text.size() > m_maxQueuedBytes) {
            const unsigned long long lines = LinesIn(text);
            m_droppedSinceNotice += lines;
            m_droppedTotal += lines;
            return false;
        }
        const bool first = m_queued.empty();
        const bool belowGatherBytes = m_queued.size() < m_gatherBytes;
        if (notice != 0) m_queued += DropNotice(m_droppedSinceNotice);  // the lost lines came before this one
        m_droppedSinceNotice = 0;
        m_queued += text;
        // A writer that is busy writing finds these lines when it is done.
        wake = (m_bWaitingForLines && first) || (m_bGathering && belowGatherBytes && m_queued.size() >= m_gatherBytes);
    }
    if (wake) m_queuedOrStopping.notify_one();
    return true;
}

void LogWriter::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStopping) {
            m_bStopping = true;
            m_flushDeadline = std::chrono::steady_clock::now() + m_finalFlushTime;
            // The last word on what was lost, room or not.
            if (m_droppedSinceNotice != 0) m_queued += DropNotice(m_droppedSinceNotice);
            m_droppedSinceNotice = 0;
        }
    }
    m_queuedOrStopping.notify_one();
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
    if (m_thread.joinable()) m_thread.join();
    // The pipe's reader sees its end once the given descriptor closes too.
    if (m_ownFd >= 0) ::close(m_ownFd);
    m_ownFd = -1;
}

unsigned long long LogWriter::DroppedLines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_droppedTotal;
}

void LogWriter::QueueDropNoticeIfRoom() {
    if (m_droppedSinceNotice == 0 || QueuedBytes() + DropNoticeSize(m_droppedSinceNotice) > m_maxQueuedBytes) return;
    m_queued += DropNotice(m_droppedSinceNotice);
    m_droppedSinceNotice = 0;
}

void LogWriter::Run() {
    std::string batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_queued.empty() && !m_bStopping) {
            m_bWaitingForLines = true;
            m_queuedOrStopping.wait(lock, [this] { return !m_queued.empty() || m_bStopping; });
            m_bWaitingForLines = false;
        }
        if (m_queued.empty()) return;  // stopping, and everything is written
        Gather(lock);
        batch.swap(m_queued);          // m_queued keeps the old batch's (empty) buffer
        m_unwrittenBatchBytes = batch.size();
        lock.unlock();
        std::size_t done = 0;
        const bool written = WriteBatch(batch, done);
        lock.lock();
        m_unwrittenBatchBytes = 0;
        if (!written) {
            // A descriptor that fails loses the rest of this batch (later
            // lines try again), and so does a final flush that ran out of
            // time: counted as dropped, like lines that found no room.
            const Lost lost = LostOf(batch, done);
            m_droppedSinceNotice += lost.lines + lost.reportedDrops;
            m_droppedTotal += lost.lines;
            if (m_bStopping) {
                // Out of time: what still waits behind this batch is lost too.
                m_droppedTotal += LostOf(m_queued, 0).lines;
                m_queued.clear();
                return;
            }
        }
        batch.clear();
    }
}

void LogWriter::Gather(std::unique_lock<std::mutex>& lock) {
    if (m_bStopping || m_queued.size() >= m_gatherBytes) return;
    m_bGathering = true;
    m_queuedOrStopping.wait_for(lock, m_gatherTime,
                                [this] { return m_bStopping || m_queued.size() >= m_gatherBytes; });
    m_bGathering = false;
}

bool LogWriter::WriteBatch(const std::string& batch, std::size_t& done) {
    while (done < batch.size()) {
        if (!WaitUntilWritable()) return false;
        const std::size_t chunk = ChunkSize(batch, done);
        const ssize_t n = m_bSocket ? ::send(m_fd, batch.data() + done, chunk, MSG_DONTWAIT)
                                    : ::write(m_fd, batch.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
        // The console took lines: there is room again, and a word on what
        // was dropped meanwhile goes out next.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unwrittenBatchBytes -= static_cast<std::size_t>(n);
        QueueDropNoticeIfRoom();
    }
    return true;
}

bool LogWriter::WaitUntilWritable() {
    for (;;) {
        int timeoutMs = -1;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            stopping = m_bStopping;
            if (stopping) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_flushDeadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                timeoutMs = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
            }
        }
        pollfd watch[2] = {{m_fd, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
        // Once stopping, the wake-up byte has done its work and stays unread.
        const nfds_t count = stopping ? 1 : 2;
        const int ready = ::poll(watch, count, timeoutMs);
        if (ready < 0 && errno != EINTR) return false;
        // Room, or a failed descriptor, which the write then reports.
        if (ready > 0 && watch[0].revents != 0) return true;
    }
}

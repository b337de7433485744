// The stream lines of one symbol that its clients have not all taken yet.
// The delivering thread appends each line once; each client's thread takes
// the lines from its own place (a cursor) without any lock, so that the
// cost of a line to the delivering thread does not grow with the number of
// clients, and no client holds it up. The lines are kept in a chain of
// chunks, each owning the next: a chunk lives while the log writes into it
// or a client still reads from it, so the log keeps the bytes from the
// client furthest behind up to the head.
//
// Clients that found nothing to take sleep in the log. The delivering thread
// only says that something is to be done (sleepers to wake, or a chunk
// started, after which a client may have fallen behind); the table's own
// thread then wakes the sleepers that have lines and drops the clients that
// are more than their bound behind.
#ifndef QUORVEX_FEED_SYMBOL_LOG_H
#define QUORVEX_FEED_SYMBOL_LOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Numbers lines in the order they come, across logs: a client of several
// symbols writes its lines in that order. A line is in its log before its
// number is published. Next and Publish are called one line at a time
// (under the table's lock); Published is read by any thread.
class LineNumbers {
public:
    std::uint64_t Next() { return ++m_nLast; }
    void Publish(std::uint64_t number) { m_nPublished.store(number); }
    std::uint64_t Published() const { return m_nPublished.load(); }

private:
    std::uint64_t m_nLast = 0;
    std::atomic<std::uint64_t> m_nPublished{0};
};

class SymbolLog {
    struct Chunk;

public:
    // A client of the log as the log sees it. Both calls come on the
    // table's own thread with the log's client list locked; they must not
    // block.
    class Reader {
    public:
        // Lines have come since it went to sleep.
        virtual void Wake() = 0;
        // It fell more than its bound behind and has been dropped from the log.
        virtual void FellBehind() = 0;

    protected:
        ~Reader() = default;
    };

    // A reader's place in the log, filed from Add to Remove. Its place is
    // moved by the reader's own thread only.
    class Cursor {
    public:
        Cursor(Reader& reader, std::size_t bound) : m_pReader(&reader), m_nBound(bound) {}

    private:
        friend class SymbolLog;
        std::uint64_t Here() const;

        Reader* const m_pReader;
        const std::size_t m_nBound;            // most bytes of lines it may fall behind
        std::shared_ptr<Chunk> m_chunk;        // where its next record is (or will be)
        std::uint32_t m_nOffset = 0;           // of its next record in the chunk
        std::uint32_t m_nLineOffset = 0;       // bytes of the lines before it in the chunk
        std::atomic<std::uint64_t> m_nPosition{0};   // Here(), for the table's thread
        std::atomic<std::uint64_t> m_nLinesTaken{0}; // bytes of lines taken, for the table's thread
        // Guarded by the log's client list lock.
        bool m_bDropped = false;
        bool m_bSleeping = false;
    };

    // Lines taken with their numbers, for a client of several symbols.
    struct Taken {
        std::string bytes;
        std::vector<std::pair<std::uint64_t, std::size_t>> lines;  // number and length of each, in order
    };

    // What Append leaves for the table's thread to do.
    enum Work : unsigned int { WakeSleepers = 1, DropThoseBehind = 2 };

    SymbolLog();
    SymbolLog(const SymbolLog&) = delete;
    SymbolLog& operator=(const SymbolLog&) = delete;

    // Add, Remove and Append are called one at a time (under the table's
    // lock). Add files a cursor at the head: it gets the lines that come
    // from now on. Remove takes it out and returns the number left.
    void Add(Cursor& cursor);
    std::size_t Remove(Cursor& cursor);
    // The delivering thread's part: appends a line, numbered from `numbers`.
    // Returns the Work bits left to do.
    unsigned int Append(const char* line, std::size_t length, LineNumbers& numbers);

    // The table's thread's part.
    void WakeTheSleepers();
    void DropTheClientsBehind();

    // The reader's part, on its own thread.
    //
    // Appends whole lines, up to about `most` bytes of them, to `out`.
    void Take(Cursor& cursor, std::size_t most, std::string& out);
    // The highest number, at most `limit`, up to which the cursor's lines
    // fit in `most` bytes (at least its next line fits).
    std::uint64_t LimitWithin(Cursor& cursor, std::size_t most, std::uint64_t limit) const;
    // Takes the cursor's lines numbered up to `limit`.
    void TakeUpTo(Cursor& cursor, std::uint64_t limit, Taken& out);
    // Files the cursor among the sleepers; returns false when lines are
    // there for it or it was dropped (it may stay filed: at worst it is
    // woken once for nothing).
    bool Sleep(Cursor& cursor);

    // Work bits handed to the table's thread and not yet taken by it: the
    // log is on the table's work list while they are not 0. Guarded by the
    // table's work lock, not by the log.
    unsigned int handedWork = 0;

private:
    template <typename Visit>
    static void Walk(Cursor& cursor, bool advance, Visit visit);
    void Unsleep(Cursor& cursor);

    std::shared_ptr<Chunk> m_tail;       // written by Append only
    std::atomic<std::uint64_t> m_nHead;  // position after the last record
    std::atomic<std::uint64_t> m_nLineBytes{0};  // bytes of all lines appended
    std::atomic<std::size_t> m_nSleepers{0};
    std::mutex m_clientsMutex;  // guards the lists below and the cursors' flags
    std::vector<Cursor*> m_cursors;
    std::vector<Cursor*> m_sleepers;
};

#endif

// The console's command reader: whitespace-delimited words, as `std::cin >>
// word` gives them, from lines of a bounded length; a longer line gives no
// word at all and is not kept.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "ConsoleReader.h"

namespace {

const std::size_t kLimit = 16;

std::vector<std::string> Words(std::istream& in, std::size_t limit = kLimit) {
    ConsoleReader reader(in, limit);
    std::vector<std::string> words;
    for (std::string word; reader.NextWord(word);) words.push_back(word);
    return words;
}

std::vector<std::string> Words(const std::string& text, std::size_t limit = kLimit) {
    std::istringstream in(text);
    return Words(in, limit);
}

TEST(ConsoleReader, ReadsTheWordsOfEveryLineWithinTheLimit) {
    struct Case {
        std::string input;
        std::vector<std::string> words;
    };
    const std::string atLimit(kLimit - 4, ' ');  // with "quit", a line of exactly the limit
    const std::string overLimit(kLimit - 3, ' ');
    const Case cases[] = {
        {"quit\n", {"quit"}},
        {"help QUIT ?\n", {"help", "QUIT", "?"}},
        {"quit now\n", {"quit", "now"}},
        {"  \t?\r\n\n\nquit\r\n", {"?", "quit"}},
        {"quit", {"quit"}},  // the input ends without a line end
        {"", {}},
        {"\n \n", {}},
        {atLimit + "quit\n?\n", {"quit", "?"}},
        {atLimit + "quit", {"quit"}},
        {overLimit + "quit\n?\n", {"?"}},
        {overLimit + "quit", {}},
        {std::string(kLimit, 'x') + "\n", {std::string(kLimit, 'x')}},
        // A too-long line is no command, not even by its first word.
        {"quit " + std::string(kLimit, 'x') + "\n?\n", {"?"}},
        {std::string(3 * kLimit, 'x') + "\nquit\n", {"quit"}},
        {std::string(3 * kLimit, '\0') + "\nquit\n", {"quit"}},
        {std::string(1, '\0') + "quit\n", {std::string(1, '\0') + "quit"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.words, Words(c.input)) << ::testing::PrintToString(c.input);
}

TEST(ConsoleReader, DefaultLimitHoldsALineOfExactlyItsLength) {
    std::istringstream in(std::string(ConsoleReader::kMaxLineBytes - 1, ' ') + "?\n" +
                          std::string(ConsoleReader::kMaxLineBytes - 3, ' ') + "quit\n");
    ConsoleReader reader(in);
    std::string word;
    ASSERT_TRUE(reader.NextWord(word));
    EXPECT_EQ("?", word);
    EXPECT_FALSE(reader.NextWord(word)) << word;
}

// Bytes that are made as they are read and never held whole: `size` bytes
// of `fill`, then `tail`.
class MadeBytes : public std::streambuf {
public:
    MadeBytes(std::size_t size, char fill, std::string tail) : m_left(size), m_tail(std::move(tail)) {
        m_chunk.assign(4096, fill);
    }
    std::size_t Made() const { return m_made; }

protected:
    int_type underflow() override {
        if (m_left == 0) {
            if (m_bTailGiven || m_tail.empty()) return traits_type::eof();
            m_bTailGiven = true;
            setg(&m_tail[0], &m_tail[0], &m_tail[0] + m_tail.size());
            m_made += m_tail.size();
            return traits_type::to_int_type(m_tail[0]);
        }
        const std::size_t n = std::min(m_left, m_chunk.size());
        m_left -= n;
        m_made += n;
        setg(&m_chunk[0], &m_chunk[0], &m_chunk[0] + n);
        return traits_type::to_int_type(m_chunk[0]);
    }

private:
    std::size_t m_left;
    std::string m_chunk;
    std::string m_tail;
    bool m_bTailGiven = false;
    std::size_t m_made = 0;
};

TEST(ConsoleReader, TenMegabyteLineIsPassedOver) {
    const std::size_t kLong = 10 * 1024 * 1024;
    for (char fill : {'x', '\0'}) {
        MadeBytes bytes(kLong, fill, "\n?\nquit\n");
        std::istream in(&bytes);
        EXPECT_EQ((std::vector<std::string>{"?", "quit"}), Words(in, ConsoleReader::kMaxLineBytes));
        EXPECT_EQ(kLong + 8, bytes.Made()) << "read through";
    }
}

TEST(ConsoleReader, ReadErrorEndsTheInput) {
    std::istringstream in("quit\n");
    in.setstate(std::ios::badbit);
    EXPECT_EQ(std::vector<std::string>{}, Words(in));
}

}  // namespace

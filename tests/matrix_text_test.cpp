// Reading and writing matrices as text for the command-line program.
#include "matrix_text.h"
#include "memory_limit.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Wraps the text in a stream, since the reader takes a stream; a ParseError passes through to the
// test that called.
kvtool::Matrix read(const std::string& text) {
    std::istringstream in(text);
    return kvtool::readMatrix(in);
}

TEST(MatrixText, SeparatorsAndBlankLines) {
    // One row for each way to separate: a space and a lone comma, a comma with tabs and spaces
    // around it, and plain spaces. Blank lines before and between rows, and the carriage return
    // after 6, add neither a row nor a value.
    const kvtool::Matrix m = read("\n1 2,3\n\t4,\t5   +6\r\n\n7 -8 9e-1\n");
    EXPECT_EQ(m.n, 3);
    EXPECT_EQ(m.values, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, -8, 0.9f}));
}

// As numpy's savetxt(header=..., footer=...) writes them.
TEST(MatrixText, CommentsAreSkipped) {
    const kvtool::Matrix m = read("# a header\n  # indented\n1 2 # the first row\n3 4\n#\n");
    EXPECT_EQ(m.n, 2);
    EXPECT_EQ(m.values, (std::vector<float>{1, 2, 3, 4}));
}

// Spreadsheets' "CSV UTF-8" export starts with a byte-order mark.
TEST(MatrixText, AByteOrderMarkIsSkipped) {
    // The literal is split after the mark because a hex escape takes every hex digit that follows:
    // joined, \xBF would swallow the 1.
    const kvtool::Matrix m = read("\xEF\xBB\xBF" "1,2\n3,4\n");
    EXPECT_EQ(m.n, 2);
    EXPECT_EQ(m.values, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_THROW(read("1 2\n\xEF\xBB\xBF" "3 4\n"), kvtool::ParseError) << "only at the start";
}

// A stream of `blanks` spaces, the number 1, a comment of `blanks` more
// characters and a newline, made as it is read.
class OneLongLine : public std::streambuf {
public:
    explicit OneLongLine(std::size_t blanks) : blanks_(blanks) {}

protected:
    int_type underflow() override {
        // The blanks, then "1 #", then as many x and the newline: 2 * blanks + 4 characters. With
        // blanks = 2 the text is "  1 #xx" and a newline, 8 in all.
        const std::size_t total = 2 * blanks_ + 4;
        // Without this stop the next chunk would have length zero, and the stale chunk_[0] would
        // be returned as if it were new input.
        if (done_ == total) return traits_type::eof();
        const std::size_t now = std::min(chunk_.size(), total - done_);
        for (std::size_t i = 0; i < now; ++i) {
            const std::size_t at = done_ + i;
            chunk_[i] = at < blanks_ ? ' ' : at == blanks_ ? '1' : at == blanks_ + 1 ? ' ' : at == blanks_ + 2 ? '#'
                      : at + 1 == total ? '\n' : 'x';
        }
        done_ += now;
        // The stream asks again only once this range is used up, so the same chunk can be
        // overwritten each time and memory stays at 64 KiB.
        setg(chunk_.data(), chunk_.data(), chunk_.data() + now);
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    std::size_t blanks_;
    std::size_t done_ = 0;
    std::array<char, 1 << 16> chunk_{};
};

// Reading holds the values and one number's characters, never a line: a
// line of 128 MiB reads within 32 MiB more than the process has mapped.
TEST(MatrixText, ALongLineIsReadWithoutACopyOfIt) {
    if (kvtest::sanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    // The limit cannot be raised again by an ordinary process, so it is set in a child and the
    // other tests keep their memory.
    const pid_t child = fork();
    if (child == 0) {
        kvtest::allowOnly(rlim_t{32} << 20);
        OneLongLine text(std::size_t{64} << 20);
        std::istream in(&text);
        try {
            // _Exit leaves at once, so the child never returns into the test runner. Code 0 means
            // the value was right, 1 a wrong value, 2 an exception such as a failed allocation.
            std::_Exit(kvtool::readMatrix(in).values == std::vector<float>{1} ? 0 : 1);
        } catch (...) {
            std::_Exit(2);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(MatrixText, MalformedInputNamesWhatAndWhere) {
    // Columns count from 1 and point at the number's first character: in "3 x4" the x is column 3.
    // Faults of a whole row or of the shape carry no column.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"1 2\n3 x4\n", "line 2, column 3: 'x4' is not a number"},
        {"1 2\n3 4.5.6\n", "line 2, column 3: '4.5.6' is not a number"},
        {"1 1e39\n3 4\n", "line 1, column 3: '1e39' is out of the range of a float"},
        {"1 -1e400\n3 4\n", "line 1, column 3: '-1e400' is out of the range of a float"},
        {"1 +-1\n3 4\n", "line 1, column 3: '+-1' is not a number"},
        {"1 ++1\n3 4\n", "line 1, column 3: '++1' is not a number"},
        {"1 +\n3 4\n", "line 1, column 3: '+' is not a number"},
        {"1 2\n3\n", "line 2: 1 values where the first row has 2"},
        {"1 2\n3 4\n5 6\n", "not square: 3 rows of 2 values"},
        {"", "no matrix: the input holds no numbers"},
        {" \n,\n", "no matrix: the input holds no numbers"},
    };
    for (const auto& c : cases) {
        try {
            read(c.text);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const kvtool::ParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A number reads as the float nearest to it, down to those below the
// smallest subnormal, which round to a zero of their sign.
TEST(MatrixText, NumbersRoundToTheNearestFloat) {
    // 2^-149, about 1.4e-45. Half of it is about 7.006e-46, so 8e-46 rounds up to it and 7e-46
    // down to zero.
    const float tiny = std::numeric_limits<float>::denorm_min();
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"1e-50", 0.0f}, {"-1e-50", -0.0f}, {"1e-400", 0.0f}, {"+1e-50", 0.0f},
        {"1e-45", tiny}, {"8e-46", tiny},   {"7e-46", 0.0f},  {"+2.5", 2.5f},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(kvtest::sameValue(kvtool::parseFloat(c.text, ""), c.value)) << c.text;
}

TEST(MatrixText, WrittenValuesReadBackBitForBit) {
    // Nine values fill a matrix of order 3. The last literal, 2^24 + 1, has no float of its own
    // and is already 16777216 here.
    const float values[] = {1.0f / 3.0f,
                            -0.0f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::min(),
                            INFINITY,
                            -INFINITY,
                            NAN,
                            16777217.0f};
    std::vector<float> square(std::begin(values), std::end(values));
    std::ostringstream out;
    kvtool::writeMatrix(out, square.data(), 3);

    const kvtool::Matrix back = read(out.str());
    // Fatal, because the loop below indexes nine values of what was read.
    ASSERT_EQ(back.n, 3);
    for (std::size_t i = 0; i < square.size(); ++i)
        EXPECT_TRUE(kvtest::sameValue(back.values[i], square[i])) << out.str();
}

}  // namespace

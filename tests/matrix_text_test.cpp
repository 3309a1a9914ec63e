// Reading and writing matrices as text for the command-line program.
#include "matrix_text.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

kvtool::Matrix read(const std::string& text) {
    std::istringstream in(text);
    return kvtool::readMatrix(in);
}

TEST(MatrixText, SeparatorsAndBlankLines) {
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

TEST(MatrixText, MalformedInputNamesWhatAndWhere) {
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
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const kvtool::ParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A number reads as the float nearest to it, down to those below the
// smallest subnormal, which round to a zero of their sign.
TEST(MatrixText, NumbersRoundToTheNearestFloat) {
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
    ASSERT_EQ(back.n, 3);
    for (std::size_t i = 0; i < square.size(); ++i)
        EXPECT_TRUE(kvtest::sameValue(back.values[i], square[i])) << out.str();
}

}  // namespace

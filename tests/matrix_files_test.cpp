// Matrix files by their ending, in any case: .npy (stacks too), .mtx, .csv
// and text read back what was written, bit for bit, and malformed
// MatrixMarket input is refused with a reason.
#include "matrix_files.h"
#include "memory_limit.h"
#include "matrices.h"

#include <xtensor/xarray.hpp>
#include <xtensor/xbuilder.hpp>
#include <xtensor/xnpy.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds a path in the system's temporary directory and creates nothing there. The same name gives
// the same path each time, so each test picks names of its own and removes the files it wrote.
std::string temporary(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("korvane-" + name)).string();
}

// Binary mode keeps the bytes as given, and what the file held before is replaced. The stream is a
// temporary that closes at the end of the statement, so the bytes are in the file before the next
// line reads it.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the raw characters up to the end, where `{}` is the end-of-stream iterator, so blanks and
// newlines are kept. A file that cannot be opened gives an empty string.
std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(MatrixFiles, EveryFormatRoundTripsBitForBit) {
    const float big = std::numeric_limits<float>::max();
    const float subnormal = std::numeric_limits<float>::denorm_min() * 3;
    // Nine values for a 3 by 3 matrix, each easy to lose in text: 1/3 has no finite decimal form,
    // -0.0 has only its sign to show, and -subnormal lies below 0x1p-126, the smallest normal
    // float.
    const std::vector<float> values{1.0f / 3, -0.0f, INFINITY, -INFINITY, big, -subnormal, 0x1p-126f, 123456.789f, 7.0f};
    for (const char* ending : {".npy", ".mtx", ".txt", ".csv", ".NPY", ".Mtx"}) {
        const std::string path = temporary(std::string("round-trip") + ending);
        kvtool::writeMatrixFile(path, {3, values});
        const kvtool::Matrix m = kvtool::readMatrixFile(path);
        ASSERT_EQ(m.n, 3) << ending;
        // Compared by bits, since == would let 0.0 pass for -0.0.
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_TRUE(kvtest::sameValue(m.values[i], values[i])) << ending << ", element " << i;
        std::filesystem::remove(path);
    }
}

TEST(MatrixFiles, FormatByEndingInAnyCaseAndByChoiceForStandardStreams) {
    using kvtool::Format;
    // The format passed to formatOf is always mtx, yet only "-" comes back as mtx without an
    // ending that says so. "npy" has no dot and so no ending, and of "e.npy.txt" only the last
    // ending counts; both are text.
    const struct {
        const char* path;
        Format format;
    } cases[] = {{"a.npy", Format::npy}, {"A.NPY", Format::npy}, {"b.Mtx", Format::mtx}, {"c.CSV", Format::csv},
                 {"d.txt", Format::text}, {"npy", Format::text}, {"e.npy.txt", Format::text}, {"-", Format::mtx}};
    for (const auto& c : cases) EXPECT_EQ(kvtool::formatOf(c.path, Format::mtx), c.format) << c.path;
}

TEST(MatrixFiles, CsvIsWrittenWithCommas) {
    const std::string path = temporary("commas.CSV");
    kvtool::writeMatrixFile(path, {2, {1, -2.5f, 0.125f, 4}});
    EXPECT_EQ(contents(path), "1,-2.5\n0.125,4\n");
    std::filesystem::remove(path);
}

TEST(MatrixFiles, NpyStackKeepsItsShape) {
    const std::string path = temporary("stack.npy");
    // Three matrices of 2 by 2 in float64. The values are small integers, which a float holds
    // exactly, so the comparison below needs no rounding.
    xt::dump_npy(path, xt::xarray<double>{{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}, {{9, 10}, {11, 12}}});
    kvtool::Matrix m = kvtool::readMatrixFile(path);
    EXPECT_TRUE(m.stacked());
    EXPECT_EQ(m.count(), 3u);
    EXPECT_EQ(m.n, 2);
    EXPECT_EQ(m.values, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Written back as it came, and a stack of one is still a stack.
    for (const kvtool::Matrix& written : {m, kvtool::Matrix{2, {1, 2, 3, 4}, {1}}}) {
        kvtool::writeMatrixFile(path, written);
        const kvtool::Matrix back = kvtool::readMatrixFile(path);
        // A stack of one has the count 1, so this check is what shows that its extra dimension was
        // kept.
        EXPECT_TRUE(back.stacked());
        EXPECT_EQ(back.count(), written.count());
        EXPECT_EQ(back.values, written.values);
    }
    // A stack is refused for a text file with an exception, rather than written without its shape.
    EXPECT_THROW(kvtool::writeMatrixFile(temporary("stack.txt"), m), kvtool::ParseError);
    std::filesystem::remove(path);
}

// NumPy writes float64 by default, and Fortran order for transposed views.
// 3600 values: more than one read buffer of floats holds.
TEST(MatrixFiles, NpyInFloat64AndFortranOrder) {
    const std::string wide = temporary("float64.npy");
    xt::xarray<double> values = xt::zeros<double>({60, 60});
    std::vector<float> rounded;
    for (std::size_t i = 0; i < values.size(); ++i) {
        values.flat(i) = 1.0 / 3 + double(i) * 1e-3;
        // The expected value is the double rounded once to the nearest float. Most entries have no
        // exact float, so the exact comparison below also checks the reader's rounding.
        rounded.push_back(static_cast<float>(values.flat(i)));
    }
    xt::dump_npy(wide, values);
    EXPECT_EQ(kvtool::readMatrixFile(wide).values, rounded);
    std::filesystem::remove(wide);

    const std::string fortran = temporary("fortran.npy");
    // The column-major array lies in the file as 1, 3, 2, 4; the reader has to give it back row by
    // row, as 1, 2, 3, 4.
    xt::dump_npy(fortran, xt::xarray<float, xt::layout_type::column_major>{{1.0f, 2.0f}, {3.0f, 4.0f}});
    EXPECT_EQ(kvtool::readMatrixFile(fortran).values, (std::vector<float>{1, 2, 3, 4}));
    std::filesystem::remove(fortran);
}

TEST(MatrixFiles, NpyThatIsNoSquareMatrixIsRefused) {
    const std::string path = temporary("vector.npy");
    xt::dump_npy(path, xt::xarray<float>{1.0f, 2.0f, 3.0f});
    EXPECT_THROW(kvtool::readMatrixFile(path), kvtool::ParseError);
    xt::dump_npy(path, xt::xarray<float>{{1.0f, 2.0f}});
    EXPECT_THROW(kvtool::readMatrixFile(path), kvtool::ParseError);
    // This one is square, so only its element type, int, can be the reason for the refusal.
    xt::dump_npy(path, xt::xarray<int>{{1, 2}, {3, 4}});
    EXPECT_THROW(kvtool::readMatrixFile(path), kvtool::ParseError);
    std::filesystem::remove(path);
}

// Runs `body` in a child process under the given limit and returns whether
// it exited with 0.
template <class Body>
bool inChildWithLimit(int resource, rlim_t limit, Body body) {
    // A lowered hard limit cannot be raised again without privilege, so it is set in a child and
    // the test process keeps its own. The child reports only through its exit status: a failed
    // EXPECT inside `body` would be lost, and a child ended by a signal counts as false.
    const pid_t child = fork();
    if (child == 0) {
        const rlimit r{limit, limit};
        setrlimit(resource, &r);
        // _Exit skips the exit handlers and static destructors that the child shares with the test
        // program, and does not flush the output buffers it copied.
        std::_Exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sizes that the bytes of a file do not support are refused before memory
// is taken for them: under a limit of 1 GiB of address space, each file
// gives a ParseError, never an allocation failure or a matrix.
TEST(MatrixFiles, SizesTheDataDoesNotSupportAreRefusedWithinLittleMemory) {
    if (kvtest::sanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    std::string square = std::string("\x93NUMPY\x01\x00\x76\x00") +
                         "{'descr': '<f4', 'fortran_order': False, 'shape': (46340, 46340), }";
    square.resize(127, ' ');
    square += '\n';
    std::string truncated = std::string("\x93NUMPY\x01\x00\x76\x00") +
                            "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }";
    truncated.resize(127, ' ');
    truncated += "\n" + std::string(15, '\0');
    // The MatrixMarket entry claims 46340 * 46340 = 2,147,395,600 values, about 8 GiB as floats,
    // and holds one. The header-length entry claims a header of almost 4 GiB and holds 15 bytes of
    // it.
    const std::pair<const char*, std::string> files[] = {
        {"claims-46340.npy", square + std::string(128, '\0')},
        {"header-length.npy", std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff", 12) + "{'descr': '<f4'"},
        {"truncated.npy", truncated},
        {"claims-46340.mtx", "%%MatrixMarket matrix array real general\n46340 46340\n1\n"},
    };
    for (const auto& [name, bytes] : files) {
        const std::string path = temporary(name);
        writeFile(path, bytes);
        EXPECT_TRUE(inChildWithLimit(RLIMIT_AS, rlim_t{1} << 30, [&] {
            try {
                kvtool::readMatrixFile(path);
            } catch (const kvtool::ParseError&) {
                return true;
            } catch (...) {
            }
            // Reached when a matrix was returned and when another exception, such as
            // std::bad_alloc, was caught: both fail the check.
            return false;
        })) << name;
        std::filesystem::remove(path);
    }
}

// With the disk full after a few bytes, every format's write fails, and the
// file it would replace keeps what it held; no temporary file stays.
TEST(MatrixFiles, AFailedWriteLeavesNoPartialFile) {
    // A folder of its own, so that the check for leftovers sees nothing but what these writes
    // made.
    const std::string folder = temporary("full-disk");
    std::filesystem::create_directories(folder);
    // 400 values take 1,600 bytes as floats and at least 800 as separated text, so every format
    // runs into the limit of 256 bytes.
    const kvtool::Matrix m{20, kvtest::diagonallyDominant(20, 1)};
    for (const char* ending : {".npy", ".mtx", ".txt"}) {
        const std::string path = folder + "/inverse" + ending;
        writeFile(path, "what was there");
        EXPECT_TRUE(inChildWithLimit(RLIMIT_FSIZE, 256, [&] {
            // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Once it
            // is ignored, the write returns an error instead, as it does on a full disk, and the
            // writer has to notice it.
            std::signal(SIGXFSZ, SIG_IGN);
            try {
                kvtool::writeMatrixFile(path, m);
            } catch (const kvtool::ParseError&) {
                return true;
            }
            return false;
        })) << ending << ": the write did not fail";
        EXPECT_EQ(contents(path), "what was there") << ending;
        std::filesystem::remove(path);
        // The target itself was removed just above, so anything still here is a temporary file of
        // the failed write.
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << ending << ": a file is left behind";
    }
    EXPECT_THROW(kvtool::writeMatrixFile(folder + "/no-such-folder/x.txt", m), kvtool::ParseError);
    std::filesystem::remove_all(folder);
}

TEST(MatrixMarket, ValuesComeColumnByColumnAfterComments) {
    // The columns are (1, 3) and (2, 4), which stored by rows is 1, 2, 3, 4. The input also has a
    // blank line before the size and two values on one line, and its field is integer, not real.
    std::istringstream in("%%MatrixMarket matrix array integer general\n% a comment\n\n2 2\n1\n3\n2 4\n");
    const kvtool::Matrix m = kvtool::readMatrixMarket(in);
    EXPECT_EQ(m.n, 2);
    EXPECT_EQ(m.values, (std::vector<float>{1, 2, 3, 4}));
}

TEST(MatrixMarket, MalformedInputNamesWhatIsWrong) {
    // Each message is a part of the expected text. The order 46341 is the first whose square,
    // 2,147,488,281, exceeds the largest 32-bit int, and 1e39 fits a double but not a float, whose
    // largest value is about 3.4e38.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "no MatrixMarket header"},
        {"1 2\n3 4\n", "not a MatrixMarket header"},
        {"%%MatrixMarket matrix coordinate real general\n2 2 1\n1 1 5\n", "only dense 'array real general'"},
        {"%%MatrixMarket matrix array complex general\n1 1\n1 0\n", "only dense"},
        {"%%MatrixMarket matrix array real symmetric\n1 1\n1\n", "only dense"},
        {"%%MatrixMarket matrix array real general\n", "no size line"},
        {"%%MatrixMarket matrix array real general\n2 3\n", "not square: 2 rows of 3"},
        {"%%MatrixMarket matrix array real general\n0 0\n", "the size is empty"},
        {"%%MatrixMarket matrix array real general\n46341 46341\n", "the largest order is 46,340"},
        {"%%MatrixMarket matrix array real general\n2 2\n1\n2\n3\n", "only 3 of 4 values"},
        {"%%MatrixMarket matrix array real general\n1 1\n1\n2\n", "line 4: more than 1 values"},
        {"%%MatrixMarket matrix array real general\n1 1\nx\n", "line 3: 'x' is not a number"},
        {"%%MatrixMarket matrix array real general\n1 1\n1e39\n", "out of the range of a float"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        try {
            kvtool::readMatrixMarket(in);
            // Runs only if the reader did not throw, so accepted input fails the test instead of
            // passing unseen.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const kvtool::ParseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace

/*
 * Reads and writes .npy matrices with MPI-IO, each rank moving its own block of rows. Rank 0 alone
 * parses the input's header, names the temporary output and renames it at the end, and
 * fromRankZero gives its verdict to the others. Steps that every rank takes end in onEveryRank, so
 * that all ranks go on or stop together. Nearly everything here is collective: the ranks must make
 * the same calls in the same order, even those without rows. For output that order is open, write
 * for each matrix, then finish; without a successful finish the temporary file is removed.
 */
#include "mpi_files.h"

#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include <sys/stat.h>

namespace kvtool {

namespace {

// Items moved by one MPI-IO call: counts are ints, and a rank's rows of a
// large matrix hold more items than an int counts.
constexpr std::size_t itemsPerCall = std::size_t{1} << 22;

std::string mpiError(int code) {
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    MPI_Error_string(code, text, &length);
    return std::string(text, static_cast<std::size_t>(length));
}

int rankOf(MPI_Comm comm) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    return rank;
}

// Whether rank 0, which alone did a step, found nothing wrong: `why`
// empty there. Rank 0 says what is wrong otherwise.
bool fromRankZero(MPI_Comm comm, const std::string& path, const std::string& why) {
    // What the other ranks pass as `why` does not count: the broadcast overwrites their ok with
    // rank 0's.
    int ok = why.empty() ? 1 : 0;
    if (rankOf(comm) == 0 && !ok) std::cerr << "korvane: " << path << ": " << why << '\n';
    MPI_Bcast(&ok, 1, MPI_INT, 0, comm);
    return ok == 1;
}

// How many calls every rank makes to move its rows of one matrix: the
// same on all of them, as collective calls must be.
std::size_t callsPerMatrix(const RankRows& rows, std::size_t n) {
    // The largest share of rows, n / ranks rounded up. With n = 10,000 on 4 ranks that is 2,500
    // rows or 25,000,000 items, which take 6 calls of 4,194,304.
    const std::size_t largest = (n + static_cast<std::size_t>(rows.ranks) - 1) / static_cast<std::size_t>(rows.ranks);
    // At least one call, even for an empty matrix.
    return std::max<std::size_t>(1, (largest * n + itemsPerCall - 1) / itemsPerCall);
}

// What a .npy array of this shape holds; throws ParseError unless it is
// a matrix or a stack of them, of sizes that MPI's int counts reach.
StackShape stackShape(const std::vector<std::size_t>& shape) {
    const std::size_t dimensions = shape.size();
    if (dimensions < 2)
        throw ParseError("not a matrix or a stack of matrices: " + std::to_string(dimensions) + " dimension" +
                         (dimensions == 1 ? "" : "s"));
    // The last dimension is the order, and those before the last two are the stack's: (5, 100,
    // 100) gives n = 100 and leading {5}. A plain matrix has no leading dimensions and keeps the
    // count of 1.
    StackShape stack{shape[dimensions - 1], {shape.begin(), shape.end() - 2}, 1};
    if (shape[dimensions - 2] != stack.n)
        throw ParseError("not square: " + std::to_string(shape[dimensions - 2]) + " rows of " +
                         std::to_string(stack.n) + " values");
    for (const std::size_t d : stack.leading) stack.count *= d;
    // The casts to int in rowsOfArray rely on these two limits.
    if (stack.n > INT_MAX) throw ParseError("too large: " + std::to_string(stack.n) + " rows");
    if (stack.count > INT_MAX) throw ParseError("too many matrices: " + std::to_string(stack.count));
    return stack;
}

// The header, read by rank 0 alone: the shape and where the data starts.
NpyLayout readLayout(const std::string& path) {
    NpyLayout layout = readNpyFileLayout(path);
    // Called for its exceptions alone. A bad shape is thus reported by rank 0, before the other
    // ranks compute the same StackShape from the shared layout.
    stackShape(layout.shape);
    return layout;
}

// The layout as rank 0 read it, on every rank.
void shareLayout(MPI_Comm comm, NpyLayout& layout) {
    // A fixed number of fields goes first, the length of the shape among them, so that the other
    // ranks can size their vector before the second broadcast.
    std::vector<std::uint64_t> fields{layout.itemBytes, layout.bigEndian, layout.fortranOrder, layout.dataOffset,
                                      layout.shape.size()};
    MPI_Bcast(fields.data(), static_cast<int>(fields.size()), MPI_UINT64_T, 0, comm);
    layout.itemBytes = fields[0];
    layout.bigEndian = fields[1] != 0;
    layout.fortranOrder = fields[2] != 0;
    layout.dataOffset = fields[3];
    layout.shape.resize(fields[4]);
    MPI_Bcast(layout.shape.data(), static_cast<int>(fields[4]), MPI_UINT64_T, 0, comm);
}

// The file type that selects matrix k's rows `rows` from the array, in the
// array's own order, its leading dimensions taken as one: in Fortran order
// the first of them varies fastest.
MPI_Datatype rowsOfArray(const NpyLayout& layout, const StackShape& shape, std::size_t k, const RankRows& rows,
                         MPI_Datatype item) {
    // k counts the matrices in C order, the last leading dimension fastest. In a Fortran-order
    // file it has to be split into its indices and put together again the other way round. With
    // leading (2, 3), k = 4 is the index (1, 1), which lies at 1 + 1 * 2 = 3.
    std::size_t at = k;
    if (layout.fortranOrder) {
        at = 0;
        for (std::size_t d = 0, step = 1; d < shape.leading.size(); step *= shape.leading[d++]) {
            std::size_t later = 1;
            for (std::size_t e = d + 1; e < shape.leading.size(); ++e) later *= shape.leading[e];
            // k / later % leading[d] is the index in dimension d, and step the number of matrices
            // between neighbours in it.
            at += k / later % shape.leading[d] * step;
        }
    }
    const int n = static_cast<int>(shape.n);
    const int sizes[3] = {static_cast<int>(shape.count), n, n};
    const int subsizes[3] = {1, static_cast<int>(rows.count), n};
    const int starts[3] = {static_cast<int>(at), static_cast<int>(rows.first), 0};
    MPI_Datatype selection;
    // The type spans the whole array, with the rows of this rank as its only data. The caller
    // frees it.
    MPI_Type_create_subarray(3, sizes, subsizes, starts, layout.fortranOrder ? MPI_ORDER_FORTRAN : MPI_ORDER_C, item,
                             &selection);
    MPI_Type_commit(&selection);
    return selection;
}

// Items [done, done + count) of a rank's rows as the file gives them, into
// their places in the row-major `values`: in a Fortran-order array the
// row index varies fastest.
void placeItems(const std::vector<float>& items, std::size_t done, const NpyLayout& layout, const RankRows& rows,
                std::size_t n, float* values) {
    for (std::size_t t = 0; t < items.size(); ++t) {
        const std::size_t at = done + t;
        // In Fortran order the block comes column by column, each column rows.count items long.
        // With 2 rows of n = 3, item 3 is row 3 % 2 = 1, column 3 / 2 = 1, and goes to 1 * 3 + 1 =
        // 4.
        values[layout.fortranOrder ? at % rows.count * n + at / rows.count : at] = items[t];
    }
}

}  // namespace

// Splits n rows into adjoining blocks whose sizes differ by at most one: 10 rows on 4 ranks start
// at 0, 2, 5 and 7. With more ranks than rows some blocks are empty. directionalResidual computes
// the same split for its gather, so the two formulas must stay alike.
RankRows rowsOfRank(MPI_Comm comm, std::size_t n) {
    RankRows rows{comm, 0, 1, 0, 0};
    MPI_Comm_rank(comm, &rows.rank);
    MPI_Comm_size(comm, &rows.ranks);
    const auto rank = static_cast<std::size_t>(rows.rank);
    const auto ranks = static_cast<std::size_t>(rows.ranks);
    rows.first = n * rank / ranks;
    rows.count = n * (rank + 1) / ranks - rows.first;
    return rows;
}

// Collective: a rank that succeeded must call it too. Each rank that failed prints its own reason,
// and the minimum makes a single failure the result on all ranks.
bool onEveryRank(MPI_Comm comm, bool ok, const std::string& path, const std::string& why) {
    if (!ok) {
        int ranks = 1;
        MPI_Comm_size(comm, &ranks);
        const std::string who =
            ranks > 1 ? "rank " + std::to_string(rankOf(comm)) + " of " + std::to_string(ranks) + ": " : "";
        std::cerr << "korvane: " << who << path << ": " << why << '\n';
    }
    int mine = ok ? 1 : 0;
    int all = 0;
    MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, comm);
    return all == 1;
}

bool MpiNpyInput::open(MPI_Comm comm, const std::string& path) {
    comm_ = comm;
    path_ = path;
    std::string why;
    if (rankOf(comm) == 0) try {
            layout_ = readLayout(path);
        } catch (const ParseError& e) {
            why = e.what();
        }
    // The verdict comes before the layout is shared, as after a failure rank 0 has no valid one to
    // send.
    if (!fromRankZero(comm, path, why)) return false;
    shareLayout(comm, layout_);
    shape_ = stackShape(layout_.shape);
    const int opened = MPI_File_open(comm, path.c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &file_);
    return onEveryRank(comm, opened == MPI_SUCCESS, path, "cannot open for reading: " + mpiError(opened));
}

MpiNpyInput::~MpiNpyInput() {
    // Closing is collective, so the object has to go out of scope on every rank, and before
    // MPI_Finalize; run declares its MpiSession first for that.
    if (file_ != MPI_FILE_NULL) MPI_File_close(&file_);
}

bool MpiNpyInput::read(std::size_t k, const RankRows& rows, float* values) {
    const std::size_t n = shape_.n;
    MPI_Datatype item;
    // One array element as plain bytes: MPI moves it unconverted, and decodeNpyItems deals with
    // its width and byte order.
    MPI_Type_contiguous(static_cast<int>(layout_.itemBytes), MPI_BYTE, &item);
    MPI_Type_commit(&item);
    // A rank without rows still takes part, with a view of nothing.
    MPI_Datatype selection = rows.count > 0 ? rowsOfArray(layout_, shape_, k, rows, item) : item;
    // Setting the view also puts the file pointer at its start. The reads below then continue one
    // another through the selected rows.
    int status = MPI_File_set_view(file_, static_cast<MPI_Offset>(layout_.dataOffset), item, selection, "native",
                                   MPI_INFO_NULL);
    const std::size_t total = rows.count * n;
    std::string why = "cannot read: " + mpiError(status);
    try {
        std::vector<unsigned char> raw(std::min(total, itemsPerCall) * layout_.itemBytes);
        std::vector<float> items;
        std::size_t done = 0;
        for (std::size_t call = 0; call < callsPerMatrix(rows, n); ++call) {
            // After a failure this rank still makes its remaining calls, with no items, because
            // the other ranks wait for it in each collective read. A rank whose rows are all read
            // does the same.
            const std::size_t now = status == MPI_SUCCESS ? std::min(itemsPerCall, total - done) : 0;
            MPI_Status got;
            int gotCount = 0;
            const int read = MPI_File_read_all(file_, raw.data(), static_cast<int>(now), item, &got);
            if (status == MPI_SUCCESS && read != MPI_SUCCESS) {
                status = read;
                why = "cannot read: " + mpiError(read);
            } else if (status == MPI_SUCCESS && (MPI_Get_count(&got, item, &gotCount), std::size_t(gotCount) != now)) {
                // A read beyond the end of a file is no error to MPI, it only delivers fewer
                // items; the count is what shows a file cut short.
                status = MPI_ERR_TRUNCATE;
                why = "the .npy data ends early";
            } else if (status == MPI_SUCCESS) {
                items.resize(now);
                decodeNpyItems(raw.data(), now, layout_, items.data());
                placeItems(items, done, layout_, rows, n, values);
                done += now;
            }
        }
    } catch (const std::bad_alloc&) {
        status = MPI_ERR_NO_MEM;
        why = "not enough memory to read the rows of this rank";
    }
    // A rank without rows uses item itself as its selection, which must be freed just once.
    if (selection != item) MPI_Type_free(&selection);
    MPI_Type_free(&item);
    return onEveryRank(comm_, status == MPI_SUCCESS, path_, why);
}

bool MpiNpyOutput::open(MPI_Comm comm, const std::string& path, const StackShape& shape) {
    comm_ = comm;
    path_ = path;
    shape_ = shape;
    std::string why;
    if (rankOf(comm) == 0) try {
            // Also sets target_, the name that finish renames to. It is known on rank 0 alone,
            // which is where it is used.
            temporary_ = namedTemporaryFor(path, target_);
            struct stat st;
            // The final rename would replace a device or a pipe instead of writing to it. A target
            // that does not exist yet makes stat fail and is accepted.
            if (stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                throw ParseError("not a regular file: --mpi replaces the file that its ranks have written");
        } catch (const ParseError& e) {
            why = e.what();
        }
    if (!fromRankZero(comm, path, why)) return false;
    unsigned long length = temporary_.size();
    MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG, 0, comm);
    temporary_.resize(length);
    MPI_Bcast(temporary_.data(), static_cast<int>(length), MPI_CHAR, 0, comm);
    // Without MPI_MODE_CREATE the file has to exist by now, on every rank's view of the file
    // system.
    const int opened = MPI_File_open(comm, temporary_.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &file_);
    if (!onEveryRank(comm, opened == MPI_SUCCESS, path, "cannot open for writing: " + mpiError(opened)))
        return false;
    std::vector<std::size_t> dimensions = shape.leading;
    dimensions.insert(dimensions.end(), {shape.n, shape.n});
    std::string header = npyFloatHeader(dimensions);
    // Every rank builds the header, though rank 0 alone writes it, because write needs its length
    // for the offsets.
    dataOffset_ = header.size();
    int written = MPI_SUCCESS;
    if (rankOf(comm) == 0) {
        MPI_Status status;
        written = MPI_File_write_at(file_, 0, header.data(), static_cast<int>(header.size()), MPI_BYTE, &status);
    }
    return fromRankZero(comm, path, written == MPI_SUCCESS ? "" : "cannot write: " + mpiError(written));
}

MpiNpyOutput::~MpiNpyOutput() {
    close();
    // The name is still set unless finish has renamed the file, so a run that stops early leaves
    // no partial output.
    if (!temporary_.empty() && rankOf(comm_) == 0) std::remove(temporary_.c_str());
}

bool MpiNpyOutput::write(std::size_t k, const RankRows& rows, const float* values) {
    const std::size_t n = shape_.n;
    const std::size_t total = rows.count * n;
    // The output is in C order, so a rank's rows are one run of bytes and need no view. For n = 4,
    // k = 1 and first = 2 they start (16 + 8) * 4 = 96 bytes after the header.
    const MPI_Offset start = static_cast<MPI_Offset>(dataOffset_ + (k * n * n + rows.first * n) * sizeof(float));
    int status = MPI_SUCCESS;
    std::size_t done = 0;
    for (std::size_t call = 0; call < callsPerMatrix(rows, n); ++call) {
        // As in read, a rank that has failed or has nothing left joins the remaining calls with
        // zero bytes.
        const std::size_t now = status == MPI_SUCCESS ? std::min(itemsPerCall, total - done) : 0;
        MPI_Status got;
        // The values go out as raw 32-bit words: nothing converts them.
        const int written =
            MPI_File_write_at_all(file_, start + static_cast<MPI_Offset>(done * sizeof(float)), values + done,
                                  static_cast<int>(now * sizeof(float)), MPI_BYTE, &got);
        int count = 0;
        if (status == MPI_SUCCESS && written != MPI_SUCCESS) status = written;
        else if (status == MPI_SUCCESS && (MPI_Get_count(&got, MPI_BYTE, &count), std::size_t(count) != now * 4))
            status = MPI_ERR_IO;
        // Once a call has failed, now is 0 and done stays where it is.
        done += now;
    }
    return onEveryRank(comm_, status == MPI_SUCCESS, path_, "cannot write: " + mpiError(status));
}

bool MpiNpyOutput::close() {
    // MPI_File_close sets the handle to MPI_FILE_NULL, so the destructor may call this again after
    // finish.
    if (file_ == MPI_FILE_NULL) return true;
    return MPI_File_close(&file_) == MPI_SUCCESS;
}

bool MpiNpyOutput::finish() {
    // The file is closed on every rank before the rename, so errors that surface only on closing
    // still keep the old target in place.
    if (!onEveryRank(comm_, close(), path_, "cannot write: the file did not close")) return false;
    std::string why;
    if (rankOf(comm_) == 0) {
        // Clearing the name tells the destructor that there is nothing to remove. If the rename
        // fails, the name stays and the temporary file is deleted.
        if (std::rename(temporary_.c_str(), target_.c_str()) == 0) temporary_.clear();
        else why = std::string("cannot write: ") + std::strerror(errno);
    }
    return fromRankZero(comm_, path_, why);
}

}  // namespace kvtool

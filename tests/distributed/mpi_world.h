// What the distributed suites share: the job's ranks, the splits of a
// matrix's rows among them, and a value seen from every rank.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kvtest {

inline int worldRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

inline int worldSize() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

// How the rows are shared out: as evenly as can be; unevenly, rank i
// taking a share growing with (i + 1)^2; none on rank 0; all on the last.
enum class Split { even, uneven, firstEmpty, allOnLast };
inline constexpr Split allSplits[] = {Split::even, Split::uneven, Split::firstEmpty, Split::allOnLast};

inline std::string name(Split split) {
    const char* names[] = {"even", "uneven", "first rank empty", "all on the last rank"};
    return names[static_cast<int>(split)];
}

inline std::vector<int> rowCounts(Split split, int n, int ranks) {
    std::vector<int> counts(static_cast<std::size_t>(ranks), 0);
    std::vector<long> weights(counts.size(), 1);
    if (split == Split::uneven)
        for (int i = 0; i < ranks; ++i) weights[static_cast<std::size_t>(i)] = long(i + 1) * (i + 1);
    if (split == Split::firstEmpty && ranks > 1) weights[0] = 0;
    if (split == Split::allOnLast) weights.assign(counts.size(), 0), weights.back() = 1;
    long total = 0;
    for (long w : weights) total += w;
    long given = 0, before = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        before += weights[i];
        const long upTo = n * before / total;
        counts[i] = static_cast<int>(upTo - given);
        given = upTo;
    }
    return counts;
}

// Rank `rank`'s first row under the counts.
inline int firstRow(const std::vector<int>& counts, int rank) {
    int first = 0;
    for (int i = 0; i < rank; ++i) first += counts[static_cast<std::size_t>(i)];
    return first;
}

// value as every rank has it, in rank order.
inline std::vector<int> everyRank(int value) {
    std::vector<int> all(static_cast<std::size_t>(worldSize()));
    MPI_Allgather(&value, 1, MPI_INT, all.data(), 1, MPI_INT, MPI_COMM_WORLD);
    return all;
}

}  // namespace kvtest

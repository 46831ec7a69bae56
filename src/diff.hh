// Generic difference engine: finds a short edit script turning sequence a into
// sequence b and reports it as runs of kept, added and removed elements.
// Linear-space bisection (middle snake from both ends) with a cost limit per
// search; header only, depends on nothing but the standard library.
#ifndef diff_hh_INCLUDED
#define diff_hh_INCLUDED

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace Jexmire
{

enum class DiffOp
{
    Keep = 0,
    Add = 1,
    Remove = 2
};

// One run of an edit script: keep, add or remove `len` elements.
struct Diff
{
    DiffOp op;
    int len;

    friend bool operator==(const Diff&, const Diff&) = default;
};

// A diagonal run of matches from (x, y) to (u, v) in (index in a, index in b)
// space, with the single edit that goes before (Add, Del) or after (RevAdd,
// RevDel) it.
struct Snake
{
    int x, y, u, v;
    enum Op
    {
        Add = 0,
        Del = 1,
        RevAdd = 2,
        RevDel = 3
    } op;
};

// Extends the path of cost D - 1 that is furthest on a neighbouring diagonal by
// one edit onto diagonal k, then follows the matches. In the reverse direction
// both sequences are read from their ends.
template <bool forward, typename IteratorA, typename IteratorB, typename Equal>
Snake find_end_snake_of_further_reaching_dpath(IteratorA a, int N, IteratorB b, int M, const int* V,
                                               const int D, const int k, Equal& eq)
{
    const bool add = k == -D or (k != D and V[k - 1] < V[k + 1]);

    const int x = add ? V[k + 1] : V[k - 1] + 1;
    const int y = x - k;

    int u = x, v = y;
    if constexpr (forward)
        while (u < N and v < M and eq(a[u], b[v])) ++u, ++v;
    else
        while (u < N and v < M and eq(a[N - 1 - u], b[M - 1 - v])) ++u, ++v;

    return {x, y, u, v, add ? Snake::Add : Snake::Del};
}

// Finds the snake in the middle of a shortest path through a[0..N) and
// b[0..M), both non-empty, searching from both ends at once. Past `cost_limit`
// rounds it settles for the furthest-reaching path end instead.
template <typename IteratorA, typename IteratorB, typename Equal>
Snake find_middle_snake(IteratorA a, int N, IteratorB b, int M, int* V1, int* V2, int cost_limit,
                        Equal& eq)
{
    const int delta = N - M;
    V1[1] = 0;
    V2[1] = 0;

    constexpr auto reverse = [](Snake s, int N, int M)
    {
        return Snake{N - s.u, M - s.v, N - s.x, M - s.y,
                     s.op == Snake::Add ? Snake::RevAdd : Snake::RevDel};
    };

    const int max_D = std::min((N + M + 1) / 2 + 1, cost_limit);
    for (int D = 0; D < max_D; ++D)
    {
        for (int k1 = -D; k1 <= D; k1 += 2)
        {
            auto p = find_end_snake_of_further_reaching_dpath<true>(a, N, b, M, V1, D, k1, eq);
            V1[k1] = p.u;

            const int k2 = delta - k1;
            if ((delta % 2 != 0) and -(D - 1) <= k2 and k2 <= (D - 1))
            {
                if (V1[k1] + V2[k2] >= N) return p;
            }
        }

        for (int k2 = -D; k2 <= D; k2 += 2)
        {
            auto p = find_end_snake_of_further_reaching_dpath<false>(a, N, b, M, V2, D, k2, eq);
            V2[k2] = p.u;

            const int k1 = delta - k2;
            if ((delta % 2 == 0) and -D <= k1 and k1 <= D)
            {
                if (V1[k1] + V2[k2] >= N) return reverse(p, N, M);
            }
        }
    }

    // The cost limit was reached: split at the path end that got furthest.
    Snake best{0, 0, 0, 0, Snake::Add};
    for (int k1 = -max_D; k1 <= max_D; k1 += 2)
    {
        auto p = find_end_snake_of_further_reaching_dpath<true>(a, N, b, M, V1, max_D, k1, eq);
        V1[k1] = p.u;
        if (delta % 2 != 0 and p.u <= N and p.v <= M and p.u + p.v >= best.u + best.v) best = p;
    }
    for (int k2 = -max_D; k2 <= max_D; k2 += 2)
    {
        auto p = find_end_snake_of_further_reaching_dpath<false>(a, N, b, M, V2, max_D, k2, eq);
        V2[k2] = p.u;
        if (delta % 2 == 0 and p.u <= N and p.v <= M and p.u + p.v >= best.u + best.v)
            best = Snake{p.x, p.y, p.u, p.v, p.op == Snake::Add ? Snake::RevAdd : Snake::RevDel};
    }

    if (best.op == Snake::RevAdd or best.op == Snake::RevDel)
        return Snake{N - best.u, M - best.v, N - best.x, M - best.y, best.op};
    return best;
}

// Diffs a[begA..endA) against b[begB..endB), reporting runs to on_diff in
// sequence order (runs of the same kind may follow each other here).
template <typename IteratorA, typename IteratorB, typename Equal, typename OnDiff>
void find_diff_rec(IteratorA a, int begA, int endA, IteratorB b, int begB, int endB, int* V1,
                   int* V2, int cost_limit, Equal& eq, OnDiff&& on_diff)
{
    auto on_diff_ifn = [&](DiffOp op, int len)
    {
        if (len != 0) on_diff(op, len);
    };

    int prefix_len = 0;
    while (begA != endA and begB != endB and eq(a[begA], b[begB])) ++begA, ++begB, ++prefix_len;

    int suffix_len = 0;
    while (begA != endA and begB != endB and eq(a[endA - 1], b[endB - 1]))
        --endA, --endB, ++suffix_len;

    on_diff_ifn(DiffOp::Keep, prefix_len);

    const int lenA = endA - begA;
    const int lenB = endB - begB;

    if (lenA == 0)
        on_diff_ifn(DiffOp::Add, lenB);
    else if (lenB == 0)
        on_diff_ifn(DiffOp::Remove, lenA);
    else
    {
        auto snake = find_middle_snake(a + begA, lenA, b + begB, lenB, V1, V2, cost_limit, eq);

        find_diff_rec(a, begA, begA + snake.x - (snake.op == Snake::Del ? 1 : 0), b, begB,
                      begB + snake.y - (snake.op == Snake::Add ? 1 : 0), V1, V2, cost_limit, eq,
                      on_diff);

        if (snake.op == Snake::Add) on_diff(DiffOp::Add, 1);
        if (snake.op == Snake::Del) on_diff(DiffOp::Remove, 1);

        on_diff_ifn(DiffOp::Keep, snake.u - snake.x);

        if (snake.op == Snake::RevAdd) on_diff(DiffOp::Add, 1);
        if (snake.op == Snake::RevDel) on_diff(DiffOp::Remove, 1);

        find_diff_rec(a, begA + snake.u + (snake.op == Snake::RevDel ? 1 : 0), endA, b,
                      begB + snake.v + (snake.op == Snake::RevAdd ? 1 : 0), endB, V1, V2,
                      cost_limit, eq, on_diff);
    }

    on_diff_ifn(DiffOp::Keep, suffix_len);
}

// Calls on_diff(op, len) once per run of an edit script turning a[0..N) into
// b[0..M), in sequence order. Runs are never empty and two consecutive runs
// never share a kind; Keep and Remove add up to N, Keep and Add to M. The
// script is a shortest one unless a search hit the cost limit; it is always
// correct. Allocates one block of 4 * (N + M) + 2 ints for the whole call.
template <typename IteratorA, typename IteratorB, typename OnDiff, typename Equal = std::equal_to<>>
void for_each_diff(IteratorA a, int N, IteratorB b, int M, OnDiff&& on_diff, Equal eq = {})
{
    const int max = 2 * (N + M) + 1;
    std::unique_ptr<int[]> data(new int[2 * max]);
    int* V1 = data.get() + N + M;
    int* V2 = data.get() + max + N + M;
    constexpr int cost_limit = 1000;

    Diff last{DiffOp::Keep, 0};
    find_diff_rec(a, 0, N, b, 0, M, V1, V2, cost_limit, eq,
                  [&](DiffOp op, int len)
                  {
                      if (op == last.op)
                          last.len += len;
                      else
                      {
                          if (last.len != 0) on_diff(last.op, last.len);
                          last = Diff{op, len};
                      }
                  });
    if (last.len != 0) on_diff(last.op, last.len);
}

// The elements of a sequence at the given indices, as for_each_diff reads
// them.
template <typename Iterator>
struct IndexedElements
{
    Iterator base;
    const int* indices;

    decltype(auto) operator[](int i) const { return base[indices[i]]; }
    IndexedElements operator+(int offset) const { return {base, indices + offset}; }
};

// As for_each_diff, for elements that can be hashed: an element whose hash is
// found nowhere in the other sequence can never be kept, so it is set aside
// before the search (left with fewer elements, the search hits its cost limit
// less often: with every line changed it has nothing left to do) and reported
// as removed or added where it stands. The script is as short as
// for_each_diff's, and the same when nothing is set aside.
template <typename IteratorA, typename IteratorB, typename OnDiff, typename Hash,
          typename Equal = std::equal_to<>>
void for_each_diff_of_hashed(IteratorA a, int N, IteratorB b, int M, OnDiff&& on_diff, Hash hash,
                             Equal eq = {})
{
    std::unordered_set<size_t> hashes_a, hashes_b;
    hashes_a.reserve(N);
    hashes_b.reserve(M);
    for (int i = 0; i < N; ++i) hashes_a.insert(hash(a[i]));
    for (int i = 0; i < M; ++i) hashes_b.insert(hash(b[i]));

    std::vector<int> kept_a, kept_b;
    for (int i = 0; i < N; ++i)
        if (hashes_b.count(hash(a[i]))) kept_a.push_back(i);
    for (int i = 0; i < M; ++i)
        if (hashes_a.count(hash(b[i]))) kept_b.push_back(i);
    if (kept_a.size() == size_t(N) and kept_b.size() == size_t(M))
        return for_each_diff(a, N, b, M, on_diff, eq);

    // Runs are merged as they come; `next_a` and `next_b` are the first
    // elements not reported yet.
    Diff last{DiffOp::Keep, 0};
    auto report = [&](DiffOp op, int len)
    {
        if (len == 0) return;
        if (op == last.op)
            last.len += len;
        else
        {
            if (last.len != 0) on_diff(last.op, last.len);
            last = Diff{op, len};
        }
    };
    int next_a = 0, next_b = 0;
    // The set-aside elements before `end_a` and `end_b`: all of them are.
    auto flush_aside = [&](int end_a, int end_b)
    {
        report(DiffOp::Remove, end_a - next_a);
        report(DiffOp::Add, end_b - next_b);
        next_a = end_a;
        next_b = end_b;
    };
    int filtered_a = 0, filtered_b = 0;
    for_each_diff(
        IndexedElements<IteratorA>{a, kept_a.data()}, (int)kept_a.size(),
        IndexedElements<IteratorB>{b, kept_b.data()}, (int)kept_b.size(),
        [&](DiffOp op, int len)
        {
            for (int i = 0; i < len; ++i)
            {
                if (op == DiffOp::Keep)
                {
                    flush_aside(kept_a[filtered_a], kept_b[filtered_b]);
                    report(DiffOp::Keep, 1);
                    ++next_a, ++next_b, ++filtered_a, ++filtered_b;
                }
                else if (op == DiffOp::Remove)
                {
                    flush_aside(kept_a[filtered_a], next_b);
                    report(DiffOp::Remove, 1);
                    ++next_a, ++filtered_a;
                }
                else
                {
                    flush_aside(next_a, kept_b[filtered_b]);
                    report(DiffOp::Add, 1);
                    ++next_b, ++filtered_b;
                }
            }
        },
        eq);
    flush_aside(N, M);
    if (last.len != 0) on_diff(last.op, last.len);
}

} // namespace Jexmire

#endif // diff_hh_INCLUDED

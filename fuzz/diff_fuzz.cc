// Fuzz entry for the difference engine: the input is split at its first
// newline into two byte sequences, each byte folded to a small alphabet so
// that matches are frequent; the runs must be well formed and must turn the
// first sequence into the second.
#include "diff.hh"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace Jexmire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> a, b;
    size_t i = 0;
    for (; i < size and data[i] != '\n'; ++i) a.push_back(data[i] % 8);
    for (++i; i < size; ++i) b.push_back(data[i] % 8);

    std::vector<uint8_t> result;
    size_t ia = 0, ib = 0;
    bool first = true;
    DiffOp last_op = DiffOp::Keep;
    for_each_diff(a.data(), (int)a.size(), b.data(), (int)b.size(),
                  [&](DiffOp op, int len)
                  {
                      if (len <= 0 or (not first and op == last_op)) abort();
                      first = false;
                      last_op = op;
                      switch (op)
                      {
                      case DiffOp::Keep:
                          if (ia + len > a.size() or ib + len > b.size()) abort();
                          for (int n = 0; n < len; ++n)
                          {
                              if (a[ia + n] != b[ib + n]) abort();
                              result.push_back(a[ia + n]);
                          }
                          ia += len;
                          ib += len;
                          break;
                      case DiffOp::Add:
                          if (ib + len > b.size()) abort();
                          result.insert(result.end(), b.begin() + ib, b.begin() + ib + len);
                          ib += len;
                          break;
                      case DiffOp::Remove:
                          if (ia + len > a.size()) abort();
                          ia += len;
                          break;
                      }
                  });
    if (ia != a.size() or ib != b.size() or result != b) abort();
    return 0;
}

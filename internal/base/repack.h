#pragma once
// Long-lived tables that threads fill while they allocate much else (a first start's imports)
// end up spread over those threads' heaps: once the rest is freed, every few entries keep a page
// of it resident that nothing else uses. Copied into fresh storage once the table has stopped
// changing, the entries sit together, and the pages their old places held go back to the system
// (the daemon's periodic malloc_trim). A copy, not a move: a moved string keeps its old buffer.

#include <cstddef>
#include <limits>

namespace torvelin::base {

// Tells when a table is worth copying, from its size at each of a periodic call's runs: when it
// changed since the last copy and not since the run before (it has settled).
class SettledRepack {
 public:
  bool Due(std::size_t size) {
    const bool due = size != packed_ && size == last_;
    last_ = size;
    if (due) packed_ = size;
    return due;
  }

 private:
  std::size_t packed_ = 0;
  std::size_t last_ = std::numeric_limits<std::size_t>::max();
};

// Replaces table by a copy of itself (nodes, keys and values allocated anew, together).
template <class Table>
void RepackTable(Table& table) {
  Table fresh(table);
  table.swap(fresh);
}

}  // namespace torvelin::base

// The suffix automaton of a code sequence, and the longest common run it finds.
#include "suffix_automaton.h"

#include <algorithm>
#include <bit>
#include <new>

namespace ordano::fasmel {

SuffixAutomaton::SuffixAutomaton(size_t n) {
    // At most 2n states and 3n edges; a table of 2^k slots, at least twice the edges, whose slot
    // numbers must stay below the 32-bit kNone.
    if (n > ((size_t{1} << 31) - 2) / 6) throw std::bad_alloc();
    const size_t slots = std::bit_ceil(6 * n + 2);
    shift_ = 64 - std::countr_zero(slots);
    edges_.resize(slots);
    states_.reserve(2 * n + 1);
    last_ = add_state(0, kNone, 0);
}

void SuffixAutomaton::extend(uint32_t symbol) {
    const uint32_t added = add_state(states_[last_].length + 1, 0, states_[last_].length + 1);
    uint32_t from = last_;
    size_t at = 0;
    for (; from != kNone; from = states_[from].link) {
        at = slot(key(from, symbol));
        if (edges_[at].key != kEmpty) break;
        add_edge(at, from, symbol, added);
    }
    last_ = added;
    if (from == kNone) return;
    const uint32_t to = edges_[at].target;
    if (states_[from].length + 1 == states_[to].length) {
        states_[added].link = to;
        return;
    }
    // `to` also holds longer strings that do not end here: split off the shorter ones.
    const uint32_t clone = add_state(states_[from].length + 1, states_[to].link, states_[to].first_end);
    for (uint32_t e = states_[to].first_edge; e != kNone; e = edges_[e].next) {
        const auto edge_symbol = static_cast<uint32_t>(edges_[e].key);
        add_edge(slot(key(clone, edge_symbol)), clone, edge_symbol, edges_[e].target);
    }
    for (; from != kNone; from = states_[from].link) {
        Edge& edge = edges_[slot(key(from, symbol))];
        if (edge.target != to) break;
        edge.target = clone;
    }
    states_[to].link = states_[added].link = clone;
}

size_t SuffixAutomaton::slot(uint64_t key) const {
    const size_t mask = edges_.size() - 1;
    size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> shift_);
    while (edges_[at].key != key && edges_[at].key != kEmpty) at = (at + 1) & mask;
    return at;
}

uint32_t SuffixAutomaton::add_state(uint32_t length, uint32_t link, uint32_t first_end) {
    states_.push_back(State{length, link, first_end, kNone});
    return static_cast<uint32_t>(states_.size() - 1);
}

void SuffixAutomaton::add_edge(size_t at, uint32_t state, uint32_t symbol, uint32_t target) {
    edges_[at] = Edge{key(state, symbol), target, states_[state].first_edge};
    states_[state].first_edge = static_cast<uint32_t>(at);
}

namespace {

// Some tens of milliseconds where the tables outgrow the caches (a few hundred nanoseconds an element).
constexpr size_t kElementsBetweenChecks = size_t{1} << 17;

// The automaton of t[0..n), built in pieces with proceed() between them.
bool build(SuffixAutomaton& automaton, const uint32_t* t, size_t n, const std::function<bool()>& proceed) {
    for (size_t first = 0; first < n; first += kElementsBetweenChecks) {
        if (first > 0 && !proceed()) return false;
        for (size_t p = first; p < std::min(n, first + kElementsBetweenChecks); ++p) automaton.extend(t[p]);
    }
    return true;
}

// SuffixAutomaton::read of the whole of s[0..n), in pieces with proceed() between them.
template <class At>
bool read_all(const SuffixAutomaton& automaton, const uint32_t* s, size_t n, const std::function<bool()>& proceed,
              At&& at) {
    SuffixAutomaton::Reader reader;
    for (size_t begin = 0; begin < n; begin += kElementsBetweenChecks) {
        if (begin > 0 && !proceed()) return false;
        automaton.read(s, begin, std::min(n, begin + kElementsBetweenChecks), reader, at);
    }
    return true;
}

}  // namespace

bool first_longest_run(const uint32_t* a, size_t n1, const uint32_t* b, size_t n2, size_t* end, size_t* length,
                       const std::function<bool()>& proceed) {
    size_t best = 0, best_end = 0;
    if (n2 <= n1) {
        // Reading a, the first position reaching a new maximum ends the run.
        SuffixAutomaton automaton(n2);
        const auto at = [&](size_t p, uint32_t, size_t run) {
            if (run > best) {
                best = run;
                best_end = p + 1;
            }
        };
        if (!build(automaton, b, n2, proceed) || !read_all(automaton, a, n1, proceed, at)) return false;
    } else {
        // Reading b, each longest run is known by its state, whose first end in a is stored.
        SuffixAutomaton automaton(n1);
        const auto at = [&](size_t, uint32_t state, size_t run) {
            if (run == 0 || run < best) return;
            const size_t run_end = automaton.first_end(state);
            if (run > best || run_end < best_end) best_end = run_end;
            best = run;
        };
        if (!build(automaton, a, n1, proceed) || !read_all(automaton, b, n2, proceed, at)) return false;
    }
    *end = best_end;
    *length = best;
    return true;
}

}  // namespace ordano::fasmel

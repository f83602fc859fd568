// The longest common run of two code sequences in linear time, through a suffix automaton.
//
// The automaton of a sequence t has one state per set of substrings of t that end at the same
// positions; reading a sequence s through it, following suffix links on a mismatch, yields at each
// position of s the longest run ending there that also occurs in t. Its transitions live in one
// open-addressing table keyed by (state, symbol), each state also listing its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ordano::fasmel {

class SuffixAutomaton {
public:
    // The automaton of the empty sequence, with room for that of a sequence t of n elements
    // (std::bad_alloc when it cannot be had).
    explicit SuffixAutomaton(size_t n);

    // Makes it the automaton of t extended by `symbol`, the next of its n elements.
    void extend(uint32_t symbol);

    // Where a reading of s stands: the state of the longest run of s ending at the last element read
    // that occurs in t, and its length.
    struct Reader {
        uint32_t state = 0;
        size_t length = 0;
    };

    // For each position p of s[begin..end), in order, calls at(p, state, length): `length` elements of s
    // ending at p (inclusive) form the longest such run that occurs in t, and `state` is its state.
    // `reader` stands after s[begin - 1] (fresh for begin = 0) and is left after s[end - 1].
    template <class At>
    void read(const uint32_t* s, size_t begin, size_t end, Reader& reader, At&& at) const;

    // The end (exclusive) of the first occurrence in t of the substrings of `state`.
    size_t first_end(uint32_t state) const { return states_[state].first_end; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    static constexpr uint64_t kEmpty = UINT64_MAX;  // no state reaches kNone, so no key is all ones

    struct State {
        uint32_t length;      // of its longest substring
        uint32_t link;        // the state of its longest suffix in another state, or kNone
        uint32_t first_end;
        uint32_t first_edge;  // slot of one of its edges, or kNone
    };

    struct Edge {
        uint64_t key = kEmpty;  // state << 32 | symbol
        uint32_t target = 0;
        uint32_t next = kNone;  // the next edge of the same state
    };

    static uint64_t key(uint32_t state, uint32_t symbol) { return uint64_t{state} << 32 | symbol; }
    const Edge& find(uint32_t state, uint32_t symbol) const { return edges_[slot(key(state, symbol))]; }
    size_t slot(uint64_t key) const;  // the key's slot, or the empty slot where it goes
    uint32_t add_state(uint32_t length, uint32_t link, uint32_t first_end);
    void add_edge(size_t at, uint32_t state, uint32_t symbol, uint32_t target);  // `at` its empty slot

    std::vector<State> states_;
    std::vector<Edge> edges_;  // open addressing, at most half full
    int shift_ = 0;            // slot = (key · φ) >> shift_
    uint32_t last_ = 0;        // the state of the whole of t so far
};

template <class At>
void SuffixAutomaton::read(const uint32_t* s, size_t begin, size_t end, Reader& reader, At&& at) const {
    uint32_t state = reader.state;
    size_t length = reader.length;
    for (size_t p = begin; p < end; ++p) {
        for (;;) {
            const Edge& edge = find(state, s[p]);
            if (edge.key == key(state, s[p])) {
                state = edge.target;
                ++length;
                break;
            }
            if (state == 0) {
                length = 0;
                break;
            }
            state = states_[state].link;
            length = states_[state].length;
        }
        at(p, state, length);
    }
    reader = Reader{state, length};
}

// The first longest common run of a and b in a: the least end (exclusive) in a among the longest
// runs, and their length; (0, 0) when none. The automaton is built over the shorter sequence. Calls
// proceed() after every kElementsBetweenChecks elements built or read and, when that returns false,
// stops there and returns false.
bool first_longest_run(const uint32_t* a, size_t n1, const uint32_t* b, size_t n2, size_t* end, size_t* length,
                       const std::function<bool()>& proceed);

}  // namespace ordano::fasmel

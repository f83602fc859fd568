// Orientation assignment: each refined extremum's gradient-direction histogram, smoothed, and one
// orientation per qualifying peak.
#include "orientation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "native_work.h"
#include "ordano/runtime/dispatch.h"

namespace ordano::sift {
namespace {

constexpr float kRad2Deg = 180.0f / 3.14159265358979323846f;

// Windows fewer than this are not worth sharing among threads.
constexpr size_t kLeastWindows = 8;

// Buffers reused from window to window.
struct Scratch {
    std::vector<float> half, weights, value;
    std::vector<int> bins;
};

// NumPy's floating remainder: the sign follows the divisor.
float remainder(float a, float b) {
    float mod = std::fmod(a, b);
    if (mod != 0.0f) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0f, b);
    }
    return mod;
}

// Bin of a gradient direction in radians: round(direction / bin width) (ties to even), wrapped into
// [0, n_bin) as NumPy's remainder wraps it; -1 where that is no bin.
long long direction_bin(float direction, const OrientationSettings& st) {
    const float n_bin = static_cast<float>(st.n_bin);
    const float bin = remainder(std::nearbyint(direction / st.angle_bin_size), n_bin);
    if (!(bin >= 0.0f && bin < n_bin)) return -1;
    const auto index = static_cast<long long>(bin);
    return index < st.n_bin ? index : -1;
}

// The gradients window_histogram leaves open, with their weighted magnitudes.
struct OpenGradients {
    std::vector<float>& d_row;
    std::vector<float>& d_col;
    std::vector<float>& value;
};

// atan(t) for |t| <= tan(pi/8) by its series to t**19 (remainder below 5e-10), in float32: within
// a few 1e-7 of the true value.
inline float small_atan(float t) {
    const float s = t * t;
    const float p =
        -1.0f / 3 + s * (1.0f / 5 + s * (-1.0f / 7 + s * (1.0f / 9 + s * (-1.0f / 11 + s * (1.0f / 13 + s * (-1.0f / 15 +
        s * (1.0f / 17 + s * (-1.0f / 19))))))));
    return t + t * s * p;
}

// For columns k of one window row (pointers at its first column): the weighted gradient magnitude,
// sqrt(d_row² + d_col²) · weight in float32, and the direction's bin from an estimate of
// atan2(d_row, d_col) within about 1e-6 of the true angle; -1 where the estimate cannot decide the
// bin: it lies within `margin` (in bins) of a rounding boundary, or a difference is not finite, or
// both are zero.
ORDANO_CLONED void gradient_row_of(
    const float* above, const float* here, const float* below, const float* weight, int width, float per_bin,
    float margin, int n_bin, float* value, int* bins) {
    constexpr float kQuarter = 0.78539816339744830962f, kHalfPi = 1.57079632679489661923f,
                    kPi = 3.14159265358979323846f, kTanEighth = 0.41421356237309504880f;
    for (int k = 0; k < width; ++k) {
        const float d_row = above[k] - below[k];
        const float d_col = here[k + 1] - here[k - 1];
        value[k] = std::sqrt(d_row * d_row + d_col * d_col) * weight[k];
        const float ay = std::fabs(d_row), ax = std::fabs(d_col);
        const float a = (ax < ay ? ax : ay) / (ax < ay ? ay : ax);  // NaN for 0/0, ∞/∞ and NaN
        const bool reduced = a > kTanEighth;  // then atan(a) = pi/4 + atan((a - 1) / (a + 1))
        const float shifted = (a - 1.0f) / (a + 1.0f);
        float r = small_atan(reduced ? shifted : a) + (reduced ? kQuarter : 0.0f);
        r = ay > ax ? kHalfPi - r : r;
        r = d_col < 0 ? kPi - r : r;
        const float q = std::copysign(r, d_row) * per_bin;
        const float whole = std::floor(q), fraction = q - whole;
        int bin = static_cast<int>(std::fabs(q) < 4194304.0f ? whole : 0.0f) + (fraction > 0.5f);
        bin = bin < 0 ? bin + n_bin : bin;
        bin = bin >= n_bin ? bin - n_bin : bin;
        const bool sure = std::fabs(fraction - 0.5f) > margin + 4e-6f * std::fabs(q) && std::fabs(q) < 4194304.0f &&
                          ax - ax == 0.0f && ay - ay == 0.0f && bin >= 0 && bin < n_bin;
        bins[k] = sure ? bin : -1;
    }
}

const auto gradient_row = rt::Clones<gradient_row_of, rt::Isa::avx2>::pick();

// The orientation histogram of one window, rows lo_r .. hi_r and columns lo_c .. hi_c (inclusive)
// of Gaussian image s, weighted by a Gaussian of the given size centred on (r, c), without the
// gradients it adds to `open`; returns how many those are.
size_t window_histogram(const OctaveStack& g, int s, int r, int c, int lo_r, int hi_r, int lo_c, int hi_c,
                        float size, const OrientationSettings& st, std::vector<double>& sums, Scratch& scratch,
                        OpenGradients open) {
    std::fill(sums.begin(), sums.end(), 0.0);
    if (lo_r > hi_r || lo_c > hi_c) return 0;
    const float spread = size * st.scale_rate;
    const float coefficient = -0.5f / (spread * spread);
    // The weight depends on |row offset| and |column offset| only: one exp per pair, then laid out
    // along the window's columns.
    const int reach_r = std::max(r - lo_r, hi_r - r), reach_c = std::max(c - lo_c, hi_c - c);
    const int width = hi_c - lo_c + 1;
    std::vector<float>& half = scratch.half;
    half.resize(static_cast<size_t>(reach_c) + 1);
    std::vector<float>& weights = scratch.weights;
    weights.resize(static_cast<size_t>(reach_r + 1) * width);
    for (long long dr = 0; dr <= reach_r; ++dr) {
        for (long long dc = 0; dc <= reach_c; ++dc)
            half[dc] = std::exp(coefficient * static_cast<float>(dr * dr + dc * dc));
        for (int k = 0; k < width; ++k) weights[dr * width + k] = half[std::abs(lo_c + k - c)];
    }
    scratch.value.resize(width);
    scratch.bins.resize(width);
    float* value = scratch.value.data();
    int* bins = scratch.bins.data();
    // The estimate is within about 1.5e-6 radians of a correctly rounded atan2 (its last-place error
    // and the float32 division included); with any atan2 within a few ulps that is far inside the
    // margin of 3e-5 radians. Bins float32 could not tell apart are always left open.
    const float per_bin = 1.0f / st.angle_bin_size;
    const float margin = st.n_bin <= (1 << 24) ? 3e-5f * std::fabs(per_bin) : INFINITY;
    const int n_bin = static_cast<int>(std::min<long long>(st.n_bin, 1 << 24));
    size_t gathered = 0;
    for (int rr = lo_r; rr <= hi_r; ++rr) {
        const float* above = g.row(s, rr - 1) + lo_c;
        const float* here = g.row(s, rr) + lo_c;
        const float* below = g.row(s, rr + 1) + lo_c;
        // The rows lie a whole image row apart, beyond what the hardware prefetches: fetch the next now.
        if (rr + 2 < g.rows)
            for (int k = -1; k <= width; k += 16) __builtin_prefetch(g.row(s, rr + 2) + lo_c + k);
        gradient_row(above, here, below, &weights[std::abs(rr - r) * static_cast<size_t>(width)], width, per_bin,
                     margin, n_bin, value, bins);
        for (int k = 0; k < width; ++k) {
            long long index = bins[k];
            if (index < 0) {
                const float d_row = above[k] - below[k], d_col = here[k + 1] - here[k - 1];
                // Without a gradient the value is zero (or NaN, which spoils every peak): its bin
                // changes nothing, and atan2 of two zeros is exact everywhere.
                if (d_row != 0.0f || d_col != 0.0f) {
                    open.d_row.push_back(d_row);
                    open.d_col.push_back(d_col);
                    open.value.push_back(value[k]);
                    ++gathered;
                    continue;
                }
                index = direction_bin(std::atan2(d_row, d_col), st);
                if (index < 0) continue;
            }
            sums[index] += value[k];
        }
    }
    return gathered;
}

// Smooths the histogram circularly, finds its peaks and appends one orientation per peak.
void add_peaks(const std::vector<double>& sums, std::vector<float>& raw, std::vector<float>& smooth,
               const Extremum* e, float size, const OrientationSettings& st, std::vector<Oriented>* out) {
    const long long n = st.n_bin;
    for (long long i = 0; i < n; ++i) raw[i] = static_cast<float>(sums[i]);
    auto at = [&](const std::vector<float>& h, long long i) { return h[((i % n) + n) % n]; };
    float largest = -INFINITY;
    bool nan = false;
    for (long long i = 0; i < n; ++i) {
        smooth[i] = 0.0625f * at(raw, i - 2) + 0.25f * at(raw, i - 1) + 0.375f * raw[i] + 0.25f * at(raw, i + 1) +
                    0.0625f * at(raw, i + 2);
        if (std::isnan(smooth[i])) nan = true;
        largest = std::max(largest, smooth[i]);
    }
    if (nan) return;  // the maximum is NaN, which no bin reaches
    const float limit = st.peak_rate * largest;
    for (long long i = 0; i < n; ++i) {
        const float peak = smooth[i], left = at(smooth, i - 1), right = at(smooth, i + 1);
        if (!(peak > left && peak > right && peak >= limit)) continue;
        const float shift = 0.5f * (left - right) / (left + right - 2.0f * peak);
        const float position = remainder(static_cast<float>(static_cast<int16_t>(i)) + shift, static_cast<float>(n));
        out->push_back({e, size, 360.0f - position * st.angle_bin_size * kRad2Deg});
    }
}

}  // namespace

OrientationDraft draft_orientations(const OctaveStack& g, const std::vector<Extremum>& extrema,
                                    const OrientationSettings& st) {
    const npy_intp count = static_cast<npy_intp>(extrema.size());
    std::vector<float> sizes(count);
    std::vector<int> radius(count);
    std::vector<bool> clipped(count);
    std::vector<npy_intp> order;
    for (npy_intp i = 0; i < count; ++i) {
        const Extremum& e = extrema[i];
        sizes[i] = st.sigma * std::pow(st.k, static_cast<float>(e.position[0]) + e.bias[0]);
        const float rounded = std::nearbyint(st.sigma_multiple * sizes[i] * st.scale_rate);
        if (std::isnan(rounded)) continue;  // no window at all
        radius[i] = static_cast<int>(std::clamp(rounded, -32768.0f, 32767.0f));
        const int r = e.position[1], c = e.position[2], rad = radius[i];
        clipped[i] = !(r - rad > 0 && c - rad > 0 && r + rad + 1 < g.rows && c + rad + 1 < g.cols);
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](npy_intp a, npy_intp b) {
        return radius[a] != radius[b] ? radius[a] < radius[b] : clipped[a] < clipped[b];
    });
    // Ranges of windows go to the threads, each drafting a part of its own with buffers of its own;
    // the parts are joined in window order.
    const size_t windows = order.size(), grain = share_of(windows, kLeastWindows);
    std::vector<OrientationDraft> parts(windows == 0 ? 0 : (windows + grain - 1) / grain);
    rt::parallel_for(windows, grain, [&](size_t begin, size_t end) {
        OrientationDraft& part = parts[begin / grain];
        std::vector<double> sums(st.n_bin);
        std::vector<float> raw(st.n_bin), smooth(st.n_bin);
        Scratch scratch;
        for (size_t k = begin; k < end; ++k) {
            const npy_intp i = order[k];
            const Extremum& e = extrema[i];
            const int s = e.position[0], r = e.position[1], c = e.position[2], rad = radius[i];
            OrientationDraft::Window w{&e, sizes[i], rad, clipped[i], part.found.size(), 0, part.d_row.size(), 0,
                                       part.binned.size(), 0};
            // The window keeps off the outermost rows and columns, whose cyclic differences wrap.
            const int lo_r = std::max(r - rad, 1), hi_r = std::min<long long>(r + rad, g.rows - 2);
            const int lo_c = std::max(c - rad, 1), hi_c = std::min<long long>(c + rad, g.cols - 2);
            w.open = window_histogram(g, s, r, c, lo_r, hi_r, lo_c, hi_c, sizes[i], st, sums, scratch,
                                      {part.d_row, part.d_col, part.open_value});
            if (w.open == 0) {
                add_peaks(sums, raw, smooth, &e, sizes[i], st, &part.found);
                w.found = part.found.size() - w.first_found;
            } else {
                for (long long b = 0; b < st.n_bin; ++b)
                    if (sums[b] != 0.0) part.binned.emplace_back(b, sums[b]);
                w.binned = part.binned.size() - w.first_binned;
            }
            part.windows.push_back(w);
        }
    });
    OrientationDraft draft;
    for (const OrientationDraft& part : parts) {
        for (OrientationDraft::Window w : part.windows) {
            w.first_found += draft.found.size();
            w.first_open += draft.d_row.size();
            w.first_binned += draft.binned.size();
            draft.windows.push_back(w);
        }
        draft.found.insert(draft.found.end(), part.found.begin(), part.found.end());
        draft.d_row.insert(draft.d_row.end(), part.d_row.begin(), part.d_row.end());
        draft.d_col.insert(draft.d_col.end(), part.d_col.begin(), part.d_col.end());
        draft.open_value.insert(draft.open_value.end(), part.open_value.begin(), part.open_value.end());
        draft.binned.insert(draft.binned.end(), part.binned.begin(), part.binned.end());
    }
    return draft;
}

std::vector<Oriented> finish_orientations(const OrientationDraft& draft, const float* directions,
                                          const OrientationSettings& st) {
    if (draft.d_row.empty()) return draft.found;
    std::vector<Oriented> out;
    std::vector<double> sums(st.n_bin);
    std::vector<float> raw(st.n_bin), smooth(st.n_bin);
    for (const OrientationDraft::Window& w : draft.windows) {
        if (w.open == 0) {
            const auto first = draft.found.begin() + static_cast<std::ptrdiff_t>(w.first_found);
            out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(w.found));
            continue;
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        for (size_t i = w.first_binned; i < w.first_binned + w.binned; ++i)
            sums[draft.binned[i].first] = draft.binned[i].second;
        for (size_t i = w.first_open; i < w.first_open + w.open; ++i) {
            const long long index = direction_bin(directions[i], st);
            if (index >= 0) sums[index] += draft.open_value[i];
        }
        add_peaks(sums, raw, smooth, w.extremum, w.size, st, &out);
    }
    return out;
}

size_t infinite_times_zero(const OrientationDraft& draft, const float* directions, const OrientationSettings& st) {
    size_t count = 0;
    // The bins of the infinite magnitudes of one radius: one bin, or any (-2) when they differ or
    // lie in none.
    bool any_infinite = false;
    long long bin = -1;
    auto close_group = [&] {
        if (any_infinite) count += static_cast<size_t>(bin >= 0 ? st.n_bin - 1 : st.n_bin);
        any_infinite = false;
    };
    for (size_t k = 0; k < draft.windows.size(); ++k) {
        const OrientationDraft::Window& w = draft.windows[k];
        if (k > 0 && w.radius != draft.windows[k - 1].radius) close_group();
        if (w.clipped) continue;
        for (size_t i = w.first_open; i < w.first_open + w.open; ++i) {
            if (!std::isinf(draft.open_value[i])) continue;
            const long long here = direction_bin(directions[i], st);
            bin = !any_infinite ? here : here == bin ? bin : -2;
            any_infinite = true;
        }
    }
    close_group();
    return count;
}

}  // namespace ordano::sift

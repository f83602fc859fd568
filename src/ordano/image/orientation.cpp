#include "orientation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ordano::sift {
namespace {

constexpr float kRad2Deg = 180.0f / 3.14159265358979323846f;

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

// The orientation histogram of one window, rows lo_r .. hi_r and columns lo_c .. hi_c (inclusive)
// of Gaussian image s, weighted by a Gaussian of the given size centred on (r, c).
void window_histogram(const OctaveStack& g, int s, int r, int c, int lo_r, int hi_r, int lo_c, int hi_c,
                      float size, const OrientationSettings& st, std::vector<double>& sums,
                      std::vector<float>& weights) {
    std::fill(sums.begin(), sums.end(), 0.0);
    if (lo_r > hi_r || lo_c > hi_c) return;
    const float spread = size * st.scale_rate;
    const float coefficient = -0.5f / (spread * spread);
    const float n_bin = static_cast<float>(st.n_bin);
    // The weight depends on |row offset| and |column offset| only: one exp per pair.
    const long long reach_r = std::max(r - lo_r, hi_r - r), reach_c = std::max(c - lo_c, hi_c - c);
    const long long stride = reach_c + 1;
    weights.assign((reach_r + 1) * stride, 0.0f);
    for (long long dr = 0; dr <= reach_r; ++dr)
        for (long long dc = 0; dc <= reach_c; ++dc)
            weights[dr * stride + dc] = std::exp(coefficient * static_cast<float>(dr * dr + dc * dc));
    for (int rr = lo_r; rr <= hi_r; ++rr) {
        const float* above = g.row(s, rr - 1);
        const float* here = g.row(s, rr);
        const float* below = g.row(s, rr + 1);
        const float* weight_row = &weights[std::abs(rr - r) * stride];
        for (int cc = lo_c; cc <= hi_c; ++cc) {
            const float d_row = above[cc] - below[cc];
            const float d_col = here[cc + 1] - here[cc - 1];
            const float value = std::sqrt(d_row * d_row + d_col * d_col) * weight_row[std::abs(cc - c)];
            const float bin = remainder(std::nearbyint(std::atan2(d_row, d_col) / st.angle_bin_size), n_bin);
            if (!(bin >= 0.0f && bin < n_bin)) continue;
            const auto index = static_cast<long long>(bin);
            if (index < st.n_bin) sums[index] += value;
        }
    }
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

std::vector<Oriented> orient(const OctaveStack& g, const std::vector<Extremum>& extrema,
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
    std::vector<Oriented> out;
    std::vector<double> sums(st.n_bin);
    std::vector<float> raw(st.n_bin), smooth(st.n_bin), weights;
    for (npy_intp i : order) {
        const Extremum& e = extrema[i];
        const int s = e.position[0], r = e.position[1], c = e.position[2], rad = radius[i];
        // The window keeps off the outermost rows and columns, whose cyclic differences wrap.
        const int lo_r = std::max(r - rad, 1), hi_r = std::min<long long>(r + rad, g.rows - 2);
        const int lo_c = std::max(c - rad, 1), hi_c = std::min<long long>(c + rad, g.cols - 2);
        window_histogram(g, s, r, c, lo_r, hi_r, lo_c, hi_c, sizes[i], st, sums, weights);
        add_peaks(sums, raw, smooth, &e, sizes[i], st, &out);
    }
    return out;
}

}  // namespace ordano::sift

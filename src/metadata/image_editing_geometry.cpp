// The straightening suggestion: near-vertical edges fitted across twelve strips (tilt and its change across
// the width, which gives the perspective), and a 201-angle search over near-horizontal edges.

#include "metadata/image_editing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

namespace kestrova::image_editing {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// A gradient within 25 degrees of an axis has a smaller component of at most 0.466 times the
// larger one. Edges outside both cones add to the total weight but not to the classified part,
// which lowers the confidence.
constexpr double kTan25 = 0.46630765815499864;

double clamp01(double v) {
    return std::min(1.0, std::max(0.0, v));
}

// Box-averaged luma (integer weights as the tone analysis uses) at the fitted size, then a Gaussian blur.
std::vector<float> analysis_luma(const RgbaImage& preview, std::uint32_t w, std::uint32_t h) {
    std::vector<float> luma(static_cast<std::size_t>(w) * h);
    // Source pixels per analysis pixel; below 1 when the preview is enlarged.
    const double sx = static_cast<double>(preview.width) / w, sy = static_cast<double>(preview.height) / h;
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto y0 = static_cast<std::uint32_t>(y * sy);
        const auto y1 = std::max(y0 + 1, std::min(preview.height, static_cast<std::uint32_t>((y + 1) * sy)));
        for (std::uint32_t x = 0; x < w; ++x) {
            // Each box covers at least one source pixel. From 1400 to 720 columns, x = 1 averages
            // columns 1 and 2; from 360 to 720 it spans no full column, so the lower bound makes
            // it reuse column 0.
            const auto x0 = static_cast<std::uint32_t>(x * sx);
            const auto x1 =
                std::max(x0 + 1, std::min(preview.width, static_cast<std::uint32_t>((x + 1) * sx)));
            double sum = 0;
            for (std::uint32_t yy = y0; yy < y1; ++yy)
                for (std::uint32_t xx = x0; xx < x1; ++xx) {
                    const std::uint8_t* p =
                        &preview.pixels[(static_cast<std::size_t>(yy) * preview.width + xx) * 4];
                    sum += (54.0 * p[0] + 183.0 * p[1] + 19.0 * p[2]) / 256.0;
                }
            luma[static_cast<std::size_t>(y) * w + x] = static_cast<float>(sum / ((x1 - x0) * (y1 - y0)));
        }
    }
    constexpr int kRadius = 6;
    std::array<float, 2 * kRadius + 1> kernel{};
    float total = 0;
    // The exponent's divisor of 8 corresponds to a sigma of 2, so the radius of 6 reaches three
    // sigma. Dividing by the total afterwards keeps flat areas at their luma.
    for (int i = -kRadius; i <= kRadius; ++i)
        total += kernel[static_cast<std::size_t>(i + kRadius)] = std::exp(-(i * i) / (2.0f * 2.0f * 2.0f));
    for (auto& k : kernel)
        k /= total;
    // One direction per call: two passes of 13 taps do the work of a 13x13 kernel. The result goes
    // to a new buffer since neighbours must still be read unblurred. Repeating the border pixel
    // avoids a false edge along the frame.
    auto blur = [&](const std::vector<float>& in, bool horizontal) {
        std::vector<float> out(in.size());
        const int iw = static_cast<int>(w), ih = static_cast<int>(h);
        for (int y = 0; y < ih; ++y)
            for (int x = 0; x < iw; ++x) {
                float acc = 0;
                for (int i = -kRadius; i <= kRadius; ++i) {
                    const int xx = horizontal ? std::clamp(x + i, 0, iw - 1) : x;
                    const int yy = horizontal ? y : std::clamp(y + i, 0, ih - 1);
                    acc += kernel[static_cast<std::size_t>(i + kRadius)] *
                           in[static_cast<std::size_t>(yy) * w + xx];
                }
                out[static_cast<std::size_t>(y) * w + x] = acc;
            }
        return out;
    };
    return blur(blur(luma, true), false);
}

// Collects the edge samples of one twelfth of the width. The position is a weighted sum until it
// is divided by the weight.
struct Strip {
    std::vector<WeightedValue> samples;
    double weight = 0, position = 0;
};

} // namespace

std::optional<LineFit> weighted_line_fit(std::span<const WeightedPoint> points) {
    // Least squares around the weighted means, for y = intercept + slope * x. Fewer than four
    // points give no fit.
    if (points.size() < 4) return std::nullopt;
    double W = 0, mx = 0, my = 0;
    for (const auto& p : points) {
        W += p.weight;
        mx += p.weight * p.x;
        my += p.weight * p.y;
    }
    mx /= W;
    my /= W;
    double sxx = 0, sxy = 0, syy = 0;
    for (const auto& p : points) {
        sxx += p.weight * (p.x - mx) * (p.x - mx);
        sxy += p.weight * (p.x - mx) * (p.y - my);
        syy += p.weight * (p.y - my) * (p.y - my);
    }
    // Written as a negation so that NaN is rejected too: a total weight of zero makes the means
    // and sxx NaN. It also refuses points that share nearly the same x.
    if (!(sxx > 0.0001)) return std::nullopt;
    LineFit fit;
    // The sign is dropped, so the range is 0 to 1. A level line has almost no variation in y and
    // gets 0: a uniform tilt can then suggest a rotation but no perspective.
    fit.correlation = syy > 0.0001 ? std::min(1.0, std::fabs(sxy) / std::sqrt(sxx * syy)) : 0.0;
    fit.slope = sxy / sxx;
    fit.intercept = my - fit.slope * mx;
    double residual = 0;
    for (const auto& p : points) {
        const double r = p.y - (fit.intercept + fit.slope * p.x);
        residual += p.weight * r * r;
    }
    fit.rms = std::sqrt(residual / W);
    return fit;
}

std::optional<double> weighted_median(std::span<const WeightedValue> values) {
    std::vector<WeightedValue> sorted(values.begin(), values.end());
    // A strong order places even NaN consistently, which sorting requires. With values 1, 2, 3 and
    // weights 1, 1, 4 the running weight first reaches half of 6 at the value 3. An empty input
    // has no weight and gives no median.
    std::stable_sort(sorted.begin(), sorted.end(), [](const WeightedValue& a, const WeightedValue& b) {
        return std::strong_order(a.value, b.value) < 0;
    });
    double total = 0;
    for (const auto& v : sorted)
        total += v.weight;
    if (!(total > kEpsilon)) return std::nullopt;
    double running = 0;
    for (const auto& v : sorted) {
        running += v.weight;
        if (running >= total / 2) return v.value;
    }
    return sorted.back().value;
}

SuggestedImageGeometry suggest_geometry(const RgbaImage& preview) {
    if (preview.width == 0 || preview.height == 0 ||
        preview.pixels.size() < static_cast<std::size_t>(preview.width) * preview.height * 4)
        return {};
    // Brings the longer side to 720, enlarging small previews as well, so the edge thresholds meet
    // a comparable scale. 1400x933 becomes 720x480, while 1400x50 ends at 26 rows and is rejected
    // below.
    const double factor = std::min(720.0 / preview.width, 720.0 / preview.height);
    const auto w = static_cast<std::uint32_t>(std::max(1.0, std::round(preview.width * factor)));
    const auto h = static_cast<std::uint32_t>(std::max(1.0, std::round(preview.height * factor)));
    if (w < 32 || h < 32) return {};
    const auto P = analysis_luma(preview, w, h);
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        return static_cast<double>(P[static_cast<std::size_t>(y) * w + x]);
    };

    struct VerticalSample {
        double xn, slope, weight;
    };
    std::vector<VerticalSample> vertical;
    std::vector<WeightedPoint> horizontal;
    double total_weight = 0, classified = 0;
    // The outermost rows and columns are skipped because the gradient reads all eight neighbours.
    for (std::uint32_t y = 1; y + 1 < h; ++y)
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
            const double gx = at(x + 1, y - 1) - at(x - 1, y - 1) + 2 * at(x + 1, y) - 2 * at(x - 1, y) +
                              at(x + 1, y + 1) - at(x - 1, y + 1);
            const double gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                              2 * at(x, y - 1) - at(x + 1, y - 1);
            // Sobel weights add up to 4 per side, so a straight step of 23 luma levels gives 92
            // and counts, while 22 gives 88 and is ignored. The cap of 510 keeps hard edges from
            // outweighing everything else.
            const double m = std::hypot(gx, gy);
            if (m < 90) continue;
            const double weight = std::min(m, 510.0);
            total_weight += weight;
            if (std::fabs(gy) <= std::fabs(gx) * kTan25) {
                // The edge runs at right angles to its gradient, so this slope is the sideways
                // shift per row downwards. The cone test ensures gx isn't zero here. The position
                // runs from -0.5 to 0.5 with 0 at the centre.
                vertical.push_back({static_cast<double>(x) / (w - 1) - 0.5, -gy / gx, weight});
                classified += weight;
            } else if (std::fabs(gx) <= std::fabs(gy) * kTan25) {
                classified += weight;
                // Only every other pixel, in a checkerboard, is kept for the costly angle search,
                // yet all of them count as classified.
                if ((x + y) % 2 == 0)
                    horizontal.push_back({static_cast<double>(x), static_cast<double>(y), weight});
            }
        }
    if (total_weight <= kEpsilon) return {};

    // Vertical analysis.
    double s = 0, b = 0, c = 0, qv = 0, coverage = 0;
    {
        std::array<Strip, 12> strips;
        for (const auto& v : vertical) {
            const int k = std::clamp(static_cast<int>(std::floor((v.xn + 0.5) * 12)), 0, 11);
            auto& strip = strips[static_cast<std::size_t>(k)];
            strip.samples.push_back({v.slope, v.weight});
            strip.weight += v.weight;
            strip.position += v.xn * v.weight;
        }
        std::vector<WeightedPoint> points;
        for (const auto& strip : strips) {
            // Four pixels of weight 100 are enough for a strip. Its point pairs the mean position
            // with the median slope, and the square root tempers busy strips: a hundred times the
            // weight counts only ten times as much.
            if (strip.weight < 400 || strip.samples.empty()) continue;
            auto median = weighted_median(strip.samples);
            if (!median) continue;
            points.push_back({strip.position / strip.weight, *median, std::sqrt(strip.weight)});
        }
        bool usable = points.size() >= 4;
        // Up to three rounds drop strips far from the line and stop once none is dropped. The
        // limit follows the median residual, 0.037 for a median of 0.01, but never falls below
        // 0.012, so a tight fit doesn't shed good points. Fewer than four survivors void the
        // vertical result.
        for (int pass = 0; usable && pass < 3; ++pass) {
            auto fit = weighted_line_fit(points);
            if (!fit) {
                usable = false;
                break;
            }
            std::vector<WeightedValue> residuals;
            for (const auto& p : points)
                residuals.push_back({std::fabs(p.y - (fit->intercept + fit->slope * p.x)), p.weight});
            const auto median = weighted_median(residuals);
            const double threshold = median ? std::max(0.012, 3.7065 * *median) : 0.012;
            std::vector<WeightedPoint> kept;
            for (std::size_t i = 0; i < points.size(); ++i)
                if (residuals[i].value <= threshold) kept.push_back(points[i]);
            if (kept.size() == points.size()) break;
            points = std::move(kept);
            if (points.size() < 4) usable = false;
        }
        if (usable) {
            // Fitted again because the last round may have removed points. The intercept is the
            // tilt at the centre and drives the rotation; the slope is its change over the full
            // width and drives the perspective. If this part fails, all five values stay 0.
            if (auto fit = weighted_line_fit(points)) {
                s = fit->slope;
                b = fit->intercept;
                c = fit->correlation;
                qv = clamp01(1 - fit->rms / 0.06);
                coverage = static_cast<double>(points.size()) / 12.0;
            }
        }
    }

    // Horizontal analysis.
    double h_confidence = 0, h_angle = 0;
    if (horizontal.size() >= 200) {
        const double R = std::hypot(w, h) / 2;
        // Projections range over the diagonal 2R and each cell is two pixels wide, so about R
        // cells are needed, plus a few spare. 720x480 gives 437.
        std::vector<double> cells(static_cast<std::size_t>(std::ceil(R)) + 4);
        const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
        std::vector<std::pair<double, double>> candidates;
        candidates.reserve(201);
        for (int i = -100; i <= 100; ++i) {
            const double angle = i / 10.0;
            const double rad = angle * M_PI / 180.0, sn = std::sin(rad), cs = std::cos(rad);
            std::fill(cells.begin(), cells.end(), 0.0);
            for (const auto& p : horizontal) {
                const double k = std::floor((R + sn * (p.x - cx) + cs * (p.y - cy)) * 0.5);
                if (k >= 0 && k < static_cast<double>(cells.size()))
                    cells[static_cast<std::size_t>(k)] += std::sqrt(p.weight);
            }
            // At the right angle, edges gather in few cells and the squares peak: a weight of 10
            // in one cell scores 100, split evenly over two only 50.
            double score = 0;
            for (double v : cells)
                score += v * v;
            candidates.emplace_back(angle, score);
        }
        auto best = candidates.front();
        // On equal scores the later, larger angle wins.
        for (const auto& candidate : candidates)
            if (std::strong_order(candidate.second, best.second) >= 0) best = candidate;
        // Index 100 is the angle 0, so confidence measures the gain over leaving the picture
        // alone: a score 9 percent better gives 0.5, and 18 percent or more gives 1.
        const double score0 = candidates[100].second;
        if (best.second > kEpsilon && score0 > kEpsilon) {
            h_confidence = std::min(1.0, std::max(0.0, best.second / score0 - 1) / 0.18);
            h_angle = h_confidence < 0.08 || std::fabs(best.first) < 0.15 ? 0.0 : best.first;
        }
    }

    SuggestedImageGeometry out;
    // Vertical edges take precedence when enough strips agree; otherwise the horizontal search
    // decides. A centre slope of 0.05 becomes 2.9 degrees.
    double rotation =
        coverage * qv >= 0.25 ? std::atan(b) * 57.29577951308232 : (h_confidence < 0.08 ? 0 : h_angle);
    rotation = std::clamp(rotation, -10.0, 10.0);
    out.rotationDegrees = std::fabs(rotation) < 0.15 ? 0.0 : round_to(rotation, 1);
    double perspective = 0;
    if (coverage >= 0.33 && c >= 0.28) {
        // Half the slope is the change from the centre to the picture's side. With s = 0.2 at
        // 720x480, k is 0.067 and the perspective 0.26. The power works on the magnitude, since a
        // negative base would give NaN, and the sign is put back afterwards.
        const double k = (s / 2) * h / w;
        if (std::fabs(k) >= 0.008)
            perspective = std::copysign(std::pow(std::fabs(k) / 0.42, 0.7407407407407407), k);
    }
    out.verticalPerspective = round_to(std::clamp(perspective, -0.4, 0.4), 2);
    // The early return for pictures without edges keeps this divisor above zero. A classified
    // share of 0.8 and a quality of 0.5 give a confidence of 0.58.
    const double dominance = clamp01(classified / total_weight);
    const double quality = std::max({h_confidence, c * coverage, coverage * qv});
    out.confidence = round_to(clamp01(dominance * (0.45 + 0.55 * quality)), 2);
    // Rounding can leave a negative zero, which the page would show as "-0".
    if (out.verticalPerspective == 0) out.verticalPerspective = 0;
    if (out.rotationDegrees == 0) out.rotationDegrees = 0;
    return out;
}

} // namespace kestrova::image_editing

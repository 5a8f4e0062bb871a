#pragma once

// Text recognition on Tesseract 5: one engine with German and English models (LSTM, automatic page
// segmentation), made once and serialised under its own lock in the imaging frame. Each text line becomes one
// candidate with its confidence and its box in normalised coordinates with y growing upward.

#include "core/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::text_recognition {

// An 8-bit grey picture, rows without padding, upright.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    int dpi = 0; // 0: the file records none
};

struct Candidate {
    std::string text;
    float confidence = 0; // 0..1
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

inline constexpr std::chrono::seconds kRecognitionDeadline{120};
inline constexpr const char* kRecognitionFailed = "Tesseract-OCR ist fehlgeschlagen.";

// libgomp fixes its thread limit from the environment while the process loads, before main runs, and an
// unbounded team stalls recognition whenever other work holds the cores. So main calls this first: without
// OMP_THREAD_LIMIT=1 the executable starts itself again with it (same pid, same arguments). Returns only when
// the limit is already in place or the restart failed; a failed restart keeps the process going unlimited.
void restart_with_engine_thread_limit(char** argv);

// Whether the engine loaded deu+eng (it is made on the first call).
bool available();

// Reading order: a line whose upper edge lies more than 0.02 higher comes first; otherwise the one further
// left, left edges within 0.001 counting as equal. This is no strict weak order, hence a stable insertion
// sort rather than std::sort.
bool comes_before(const Candidate& a, const Candidate& b);
void order_candidates(std::vector<Candidate>& candidates);

// The lines of the picture in reading order, white space collapsed, empty lines left out. `abort` ends a
// recognition in flight (its window is gone); the deadline bounds it.
Result<std::vector<Candidate>> recognize(const GreyImage& image, const std::atomic<bool>* abort = nullptr,
                                         std::chrono::milliseconds deadline = kRecognitionDeadline);

// The candidates as the JSON array [{"text", "confidence"}] that the filter reads.
std::string candidates_json(const std::vector<Candidate>& candidates);

} // namespace kestrova::text_recognition

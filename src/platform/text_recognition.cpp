/*
 * Turns a grey picture into text lines with confidences and boxes, using one Tesseract engine that
 * lives as long as the process. The engine is touched only under the OCR lock, both when
 * availability is asked and when a picture is read, and whichever comes first loads the models. A
 * recognition sets the picture, runs under a monitor for cancelling and deadline, collects the
 * lines, clears the engine for the next caller and sorts the result.
 */
#include "platform/text_recognition.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/native_lock.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <unistd.h>

namespace kestrova::text_recognition {
namespace {

using native_framework_lock::Family;

// Tesseract's own guess for pictures that record no resolution; 300 is what its models were trained on.
constexpr int kDefaultDpi = 300;

// A failed load is remembered in `loaded` and not tried again; later calls get the same answer.
struct Engine {
    std::unique_ptr<tesseract::TessBaseAPI> api;
    bool loaded = false;
};

// Made on first use under the OCR lock; its models load once per process.
Engine& engine_locked() {
    static Engine engine = [] {
        Engine e;
        e.api = std::make_unique<tesseract::TessBaseAPI>();
        e.loaded = e.api->Init(nullptr, "deu+eng", tesseract::OEM_LSTM_ONLY) == 0;
        if (e.loaded) e.api->SetPageSegMode(tesseract::PSM_AUTO);
        return e;
    }();
    return engine;
}

// Tesseract polls this during a recognition; a null flag means the caller offers no way to cancel.
bool cancel_requested(void* flag, int) {
    const auto* abort = static_cast<const std::atomic<bool>*>(flag);
    return abort && abort->load();
}

} // namespace

bool available() {
    // May load the models, and waits for a recognition in flight. A poisoned lock also counts as
    // not available.
    auto loaded = native_framework_lock::with(native_framework_lock::ocr_lock(), Family::Ocr,
                                              []() -> Result<bool> { return engine_locked().loaded; });
    return loaded && *loaded;
}

bool comes_before(const Candidate& a, const Candidate& b) {
    // Upper edges at 0.90 and 0.89 differ by 0.01 and count as one row, so the left edges decide;
    // 0.90 against 0.85 is decided by height alone.
    if (a.max_y - b.max_y > 0.02f) return true;
    if (b.max_y - a.max_y > 0.02f) return false;
    if (std::fabs(a.min_x - b.min_x) < 0.001f) return false;
    return a.min_x < b.min_x;
}

void order_candidates(std::vector<Candidate>& c) {
    // Each line moves up only while it belongs before its direct neighbour, so equal lines keep
    // their order and the loops end even where the comparison is not transitive.
    for (std::size_t i = 1; i < c.size(); ++i) {
        for (std::size_t j = i; j > 0 && comes_before(c[j], c[j - 1]); --j)
            std::swap(c[j], c[j - 1]);
    }
}

Result<std::vector<Candidate>> recognize(const GreyImage& image, const std::atomic<bool>* abort,
                                         std::chrono::milliseconds deadline) {
    // The width is widened before multiplying, so the product cannot wrap at 32 bits. Tesseract
    // gets a bare pointer and would read past a shorter buffer.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
        return fail(kRecognitionFailed);
    return native_framework_lock::with(
        native_framework_lock::ocr_lock(), Family::Ocr, [&]() -> Result<std::vector<Candidate>> {
            Engine& engine = engine_locked();
            if (!engine.loaded)
                return fail("Tesseract konnte die Sprachen Deutsch und Englisch nicht laden.");
            tesseract::TessBaseAPI& api = *engine.api;
            // One byte per pixel, and a row length equal to the width as rows carry no padding.
            api.SetImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                         1, static_cast<int>(image.width));
            api.SetSourceResolution(image.dpi > 0 ? image.dpi : kDefaultDpi);
            tesseract::ETEXT_DESC monitor;
            monitor.cancel = &cancel_requested;
            monitor.cancel_this = const_cast<std::atomic<bool>*>(abort);
            // Set once the lock is held, so time spent waiting for another recognition does not
            // count.
            monitor.set_deadline_msecs(static_cast<std::int32_t>(deadline.count()));
            const int status = api.Recognize(&monitor);
            // A stopped run may leave partial text, so the deadline and the abort flag are tested
            // besides the status. The engine outlives the call and is cleared on this path too.
            if (status != 0 || monitor.deadline_exceeded() || (abort && abort->load())) {
                api.Clear();
                return fail(kRecognitionFailed);
            }
            std::vector<Candidate> lines;
            std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
            const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
            if (it) {
                do {
                    std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                    // `continue` in a do-while jumps to the condition, so Next still moves on to
                    // the following line.
                    if (!raw) continue;
                    std::string line = text::collapse_white_space(text::lossy_utf8(raw.get()));
                    if (line.empty()) continue;
                    int left = 0, top = 0, right = 0, bottom = 0;
                    it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom);
                    // Tesseract counts y downward from the top, hence the flip: in a picture 1000
                    // high, top 100 and bottom 150 give max_y 0.90 and min_y 0.85. Confidence
                    // comes as a percentage.
                    lines.push_back({.text = std::move(line),
                                     .confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f,
                                     .min_x = left / w,
                                     .min_y = 1.0f - bottom / h,
                                     .max_x = right / w,
                                     .max_y = 1.0f - top / h});
                } while (it->Next(tesseract::RIL_TEXTLINE));
            }
            api.Clear();
            order_candidates(lines);
            return lines;
        });
}

std::string candidates_json(const std::vector<Candidate>& candidates) {
    Json array = Json::array();
    for (const auto& c : candidates)
        array.push_back(Json{{"text", c.text}, {"confidence", c.confidence}});
    return json::compact(array);
}

void restart_with_engine_thread_limit(char** argv) {
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    // The environment survives execv, so the restarted process returns here; without this test it
    // would restart forever.
    if (limit != nullptr && std::strcmp(limit, "1") == 0) return;
    if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Still here: the restart failed; the variable set above changes nothing for this process.
}

} // namespace kestrova::text_recognition

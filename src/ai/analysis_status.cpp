#include "ai/analysis_status.hpp"

namespace kestrova {

Guarded<AnalysisStatus>& get_analysis_status() {
    static Guarded<AnalysisStatus> status(kAnalysisStatusDamaged);
    return status;
}

Result<bool> analysis_running() {
    return get_analysis_status().with([](AnalysisStatus& s) { return s.is_running; });
}

} // namespace kestrova

#pragma once

namespace kestrova {

// Processors this process may run on (its scheduler affinity), at least 1. Thread counts are sized from this,
// not from the machine's total: a run pinned to two cores gains nothing from four threads fighting over them.
unsigned available_processors();

} // namespace kestrova

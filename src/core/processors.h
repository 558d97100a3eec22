// How many processors this process may use, for sizing parallel work.
#pragma once

namespace qv {

// Processors in this process's affinity mask (not the machine's total), at
// least 1. Read anew on each call, so a narrowed mask is honoured. Thread-safe.
unsigned available_cpus();

}  // namespace qv

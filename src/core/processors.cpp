/*
 * Counts the processors this process may run on: the affinity mask first, then the online count,
 * and at least 1.
 */
#include "core/processors.h"

#include <sched.h>
#include <unistd.h>

namespace qv {

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace qv

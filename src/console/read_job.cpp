#include "console/read_job.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace qb::console {
namespace {

// Niceness of the threads that run console reads. A burst of heavy reads (many tabs, a script)
// would otherwise take every core from the writer thread, and the agent must keep storing what
// SDKs send; at nice 10 a read thread weighs about a tenth of the writer when both want a core,
// and runs at full speed when none else does.
constexpr int kReadNiceness = 10;

}  // namespace

void yield_cores_to_ingest() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // Linux sets niceness per thread; a failure only leaves the thread as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kReadNiceness);
}

ApiError api_error_of(const store::StoreError& error) {
  if (error.kind == store::StoreError::Kind::kSearch) return ApiError{400, error.message};
  return ApiError{500, error.text()};
}

ApiError api_error_of(const http::JobFailure& failure) { return ApiError{500, failure.message}; }

}  // namespace qb::console

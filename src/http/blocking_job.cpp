#include "http/blocking_job.hpp"

#include <algorithm>
#include <thread>

namespace qb::http {

unsigned blocking_pool_threads() {
  // Store reads are short and mostly wait on SQLite's locks or the disk: a few threads beyond
  // the cores help, but eight side by side already saturate one SQLite file.
  return std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
}

JobFailure job_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return JobFailure{std::string("the job failed: ") + ex.what()};
  } catch (...) {
    return JobFailure{"the job failed with an unknown exception"};
  }
}

}  // namespace qb::http

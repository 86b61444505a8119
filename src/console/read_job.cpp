#include "console/read_job.hpp"

namespace qb::console {

ApiError api_error_of(const store::StoreError& error) {
  if (error.kind == store::StoreError::Kind::kSearch) return ApiError{400, error.message};
  return ApiError{500, error.text()};
}

ApiError api_error_of(const http::JobFailure& failure) { return ApiError{500, failure.message}; }

}  // namespace qb::console

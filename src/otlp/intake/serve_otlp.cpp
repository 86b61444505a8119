#include "otlp/intake/serve_otlp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <string_view>

#include "otlp/decode/decode_request.hpp"
#include "otlp/intake/sweep.hpp"

namespace qb::otlp {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kTracesPath = "/v1/traces";

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

class TracesRouter final : public http::Handler {
 public:
  explicit TracesRouter(OtlpState state) : state_(std::move(state)) {}

  boost::asio::awaitable<http::Response> answer(http::Request request) const override {
    const std::string_view target(request.target().data(), request.target().size());
    if (path_of(target) != kTracesPath) co_return http::make_response(request, bhttp::status::not_found, {}, {});
    if (request.method() != bhttp::verb::post) {
      http::Response res = http::make_response(request, bhttp::status::method_not_allowed, {}, {});
      res.set(bhttp::field::allow, "POST");
      co_return res;
    }
    co_return co_await take_traces(state_, std::move(request));
  }

 private:
  // Copied into each request: its members are shared handles whose use is safe from any thread
  // (the tracker's atomics, the assembler's lock, the budget's mutex; the clock is stateless).
  OtlpState state_;
};

}  // namespace

OtlpRouter serve_otlp(std::shared_ptr<protocol::TraceSink> sink, protocol::ActivityTracker tracker,
                      const boost::asio::any_io_executor& executor, MonotonicClock now,
                      std::shared_ptr<IntakeBudget> budget) {
  auto assembler = std::make_shared<LockedAssembler>();
  if (!budget) budget = IntakeBudget::make(kIntakeBudgetBytes, kIntakePatience);
  // On a strand of its own: the sweep's timer is then never used from two threads at once, and
  // the task stays safe should anything else (a cancellation) ever reach it from another thread.
  boost::asio::co_spawn(boost::asio::make_strand(executor), sweep(std::move(sink), assembler, now, budget),
                        boost::asio::detached);
  http::ServerLimits limits;
  limits.body_limit = kMaxBodyBytes;
  limits.body_error_prefix = kBodyErrorPrefix;
  OtlpState state{std::move(assembler), std::move(tracker), std::move(now), std::move(budget)};
  return OtlpRouter{std::make_shared<const TracesRouter>(std::move(state)), std::move(limits)};
}

}  // namespace qb::otlp
